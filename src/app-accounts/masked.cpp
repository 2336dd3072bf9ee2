// The masked-address commands over the service's extension and the store's table.
#include "app-accounts/masked.h"

#include <asio/awaitable.hpp>
#include <utility>

#include "app-accounts/account_servers.h"
#include "app-accounts/accounts.h"
#include "app-connect/jmap_account.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "mail-core/json_writer.h"
#include "mail-store/connection.h"
#include "mail-store/drafts.h"
#include "mail-sync/account_task.h"
#include "provider-jmap/client.h"
#include "provider-jmap/masked_calls.h"
#include "provider-jmap/provider.h"

namespace envelark::app {

namespace {

// Carries out the masked-address commands. Listing reads just the store; the others check the
// account, open a JMAP session with a token from its credential, make their call, and write to the
// store once the service has accepted. Inside, failures travel as sentences in std::expected, and
// the commands turn them into a thrown UserMessage, so replace_masked_addresses also suits a
// caller that isn't a command. Locks are taken in short blocks and none is held across a co_await.
constexpr std::string_view kNoMaskedEmail = "This account doesn't offer masked email.";
// For a session that opened without the masked-address capability. The sentence above is for a
// kind of service that is turned away before connecting.
constexpr std::string_view kAllowMaskedEmail = "Sign in again and allow masked email.";

// What the checks hand on to the connection.
struct MaskedAccount {
  jmap::JmapSettings settings;
  // Shared ownership keeps the credential alive while a command waits for the network, even if its
  // entry leaves the map meanwhile.
  std::shared_ptr<sync::AccountCredential> credential;
};

// The first failed check decides the sentence: existence, then the service, then the credential
// and settings. An IMAP account without a credential is therefore told that masked email isn't
// offered, not to sign in again. UserMessage and DbError become sentences here; other exceptions
// pass through.
std::expected<MaskedAccount, std::string> check_masked_account(AppState& state,
                                                               std::int64_t account_id) {
  store::AccountRow account;
  try {
    account = check_account_exists(state, account_id);
  } catch (const UserMessage& gone) {
    return std::unexpected(std::string(gone.what()));
  } catch (const store::DbError& error) {
    return std::unexpected(user_message_for_error(error));
  }
  // Services are ruled out by name, so one added to the enum passes this check until it is listed
  // here.
  if (account.service == store::Service::Google || account.service == store::Service::Imap)
    return std::unexpected(std::string(kNoMaskedEmail));
  std::shared_ptr<sync::AccountCredential> credential;
  {
    // The pointer is copied under the lock and the block ends the lock. An account without an
    // entry leaves the pointer null, which below means signing in again.
    auto credentials = state.sync->account_credentials.lock();
    if (auto found = credentials->find(account_id); found != credentials->end())
      credential = found->second;
  }
  std::optional<jmap::JmapSettings> settings = jmap_service_settings(*state.sync);
  if (!credential || !settings) return std::unexpected(std::string(kSignInAgain));
  return MaskedAccount{std::move(*settings), std::move(credential)};
}

// Takes the account by value, so the coroutine's own frame owns the settings and the credential
// across its suspensions; a reference to a caller's temporary could dangle.
asio::awaitable<std::expected<jmap::JmapProvider, std::string>> open_masked_session(
    MaskedAccount account) {
  auto taking = account.credential->access_token();
  auto token = co_await std::move(taking);
  if (!token) co_return std::unexpected(server_error_message(token.error()));
  auto connecting = jmap::connect_jmap(std::move(account.settings), std::move(*token));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(server_error_message(connected.error()));
  // The capability is known only once the session has been opened, so this check can't join the
  // earlier ones. Failing here means no masked-address call is made.
  if (!jmap::has_masked_capability(*connected))
    co_return std::unexpected(std::string(kAllowMaskedEmail));
  co_return std::move(*connected);
}

// The checks, then the connection; a failure ends the command with its sentence.
asio::awaitable<jmap::JmapProvider> masked_connection(AppState& state, std::int64_t account_id) {
  auto account = check_masked_account(state, account_id);
  // From here on a failure is an exception, so a command that awaits this has a usable connection
  // in hand when it goes on.
  if (!account) throw UserMessage(account.error());
  auto opening = open_masked_session(std::move(*account));
  auto opened = co_await std::move(opening);
  if (!opened) throw UserMessage(opened.error());
  co_return std::move(*opened);
}

// Takes the writer's lock itself, so a caller has to let go of its own first. Going through the
// writer also means that a list asked for right after a replacement reads from the connection that
// made it.
std::string stored_list(AppState& state, std::int64_t account_id) {
  auto writer = state.writer->lock();
  return write_masked_address_list(store::list_masked_addresses(*writer, account_id));
}

// Both the single object and the list go through here, which keeps their keys alike. The tests
// compare the output as exact text, so the order of the keys counts too.
void write_masked_address(core::json::Writer& out, const store::MaskedAddressRow& address) {
  out.begin_object()
      .string("id", address.remote_id)
      .string("email", address.email)
      .string("state", store::masked_state_name(address.state))
      .string("description", address.description)
      .string("forDomain", address.for_domain)
      .optional_string("createdAt", address.created_at)
      .optional_string("lastMessageAt", address.last_message_at)
      .end_object();
}

}  // namespace

std::string write_masked_address_json(const store::MaskedAddressRow& address) {
  std::string out;
  core::json::Writer writer(out);
  write_masked_address(writer, address);
  return out;
}

std::string write_masked_address_list(std::span<const store::MaskedAddressRow> addresses) {
  std::string out;
  core::json::Writer(out).array(addresses, write_masked_address);
  return out;
}

// Doesn't look at the account's row or service; that is up to the caller. The fetch is finished
// before the store is touched, so a failed token, connection, capability check or fetch returns
// with the stored rows as they were.
asio::awaitable<std::expected<void, std::string>> replace_masked_addresses(
    jmap::JmapSettings settings, std::shared_ptr<sync::StoreWriter> writer,
    std::shared_ptr<sync::AccountCredential> credential, std::int64_t account_id) {
  auto opening = open_masked_session({std::move(settings), std::move(credential)});
  auto connection = co_await std::move(opening);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto fetching = jmap::fetch_masked_addresses(*connection);
  auto fetched = co_await std::move(fetching);
  // An unusable answer is a failure here too: the stored list stays as it was.
  if (!fetched) co_return std::unexpected(server_error_message(fetched.error()));
  try {
    // Locked only for the replacement. On a DbError the lock is released by unwinding before the
    // handler builds its sentence.
    auto held = writer->lock();
    store::replace_masked_addresses(*held, account_id, *fetched);
  } catch (const store::DbError& error) {
    co_return std::unexpected(user_message_for_error(error));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> replace_masked_addresses(
    AppState& state, std::int64_t account_id) {
  auto account = check_masked_account(state, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  // The inner coroutine gets its own copy of the writer's pointer along with the settings and
  // credential, so its work no longer reads the application state.
  auto replacing = replace_masked_addresses(std::move(account->settings), state.writer,
                                            std::move(account->credential), account_id);
  co_return co_await std::move(replacing);
}

// Skips the account checks, so it needs neither a credential nor a connection, whatever the
// account's service.
asio::awaitable<std::string> list_masked(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  co_return stored_list(state, account_id);
}

asio::awaitable<std::string> refresh_masked(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  auto replacing = replace_masked_addresses(state, account_id);
  auto replaced = co_await std::move(replacing);
  if (!replaced) throw UserMessage(replaced.error());
  // Read back from the store instead of written from the fetched answer: deleted addresses are
  // stored too but mustn't be listed.
  co_return stored_list(state, account_id);
}

// Both arguments are read before the connection is opened, so a malformed call fails without a
// request. The reply is the row the service returned, not the input: "  News  " comes back as
// "News" in the tests.
asio::awaitable<std::string> create_masked(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  std::string description = read_text_argument(call, "description");
  auto connecting = masked_connection(state, account_id);
  jmap::JmapProvider connection = co_await std::move(connecting);
  auto creating = jmap::create_masked_address(connection, std::move(description));
  auto created = co_await std::move(creating);
  if (!created) throw UserMessage(server_error_message(created.error()));
  {
    auto writer = state.writer->lock();
    // By now the address exists at the service. If this write throws, the command fails, but a
    // later refresh fetches the address and stores it.
    store::save_masked_address(*writer, account_id, *created);
  }
  co_return write_masked_address_json(*created);
}

asio::awaitable<std::string> set_masked_state(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  std::string id = read_text_argument(call, "id");
  // The position of the name is cast straight to the enum, so this list has to keep the order of
  // MaskedState's enumerators. Reordering either one alone would send and store the wrong state.
  const auto to =
      static_cast<store::MaskedState>(read_record_argument(call, "to", [](const Json& value) {
        return read_unit_variant(value, {"pending", "enabled", "disabled", "deleted"});
      }));
  auto connecting = masked_connection(state, account_id);
  jmap::JmapProvider connection = co_await std::move(connecting);
  auto updating = jmap::update_masked_state(connection, id, to);
  auto updated = co_await std::move(updating);
  if (!updated) throw UserMessage(server_error_message(updated.error()));
  {
    auto writer = state.writer->lock();
    // Stores the state that was asked for; the service's answer is used only as a yes or no.
    store::set_masked_address_state(*writer, account_id, id, to);
  }
  co_return std::string("null");
}

}  // namespace envelark::app

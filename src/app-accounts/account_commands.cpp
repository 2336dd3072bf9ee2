// The account commands' bodies; the work they share lives in accounts.cpp.
#include "app-accounts/account_commands.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "app-accounts/accounts.h"
#include "app-connect/jmap_account.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "app/records.h"
#include "app/runtime.h"
#include "app/test_hooks.h"
#include "mail-accounts/discover.h"
#include "mail-auth/sign_in.h"
#include "mail-core/unicode.h"
#include "mail-store/accounts.h"
#include "mail-sync/account_task.h"
#include "provider-imap/session.h"
#include "provider-imap/smtp.h"

namespace envelark::app {

namespace {

// Given for one failure code only, SignInNeeded, whichever of the two servers reported it, so
// adding an account and reconnecting one with a password use the same words.
constexpr std::string_view kPasswordRefused =
    "That password didn't work. Many providers need an app password for other mail apps: look "
    "for it in your account's security settings.";

// Gathers what a sign-in needs from the app: the shell and a first request with the fresh token.
// Both commands that sign in through a service go through it by way of sign_in_for.
std::shared_ptr<auth::SignInHost> sign_in_host(const Call& call, const AppState& state) {
  auto host = std::make_shared<auth::SignInHost>();
  // Borrowed, not owned: the host must not be used after the app's shell is gone.
  host->shell = &call.app().shell();
  // The session is opened with the same client settings as the account's sync will use.
  std::optional<jmap::JmapSettings> service = jmap_service_settings(*state.sync);
  // Without settings for the JMAP service the request falls back to default client options instead
  // of failing the sign-in.
  jmap::JmapClientOptions options = service ? service->client : jmap::JmapClientOptions{};
  // The options are captured by value, because the callback runs during the sign-in, after this
  // function and its locals are gone.
  host->first_mail_request = [options](std::string server_url, std::string token) {
    return jmap_session_user({std::move(server_url), std::nullopt, options}, std::move(token));
  };
  return host;
}

// Runs the service's sign-in and turns its failure into the exception that carries the user's
// sentence. On success the caller is responsible for the new grant: it must store it with an
// account or hand it back through discard_new_grant, as both callers do.
asio::awaitable<auth::SignedIn> sign_in_for(const Call& call, AppState& state,
                                            store::Service service) {
  auto signing = auth::sign_in(sign_in_host(call, state), service, service_preset(state, service),
                               std::nullopt);
  auto signed_in = co_await std::move(signing);
  if (!signed_in) throw UserMessage(signed_in.error());
  co_return std::move(*signed_in);
}

}  // namespace

asio::awaitable<std::string> find_mail_servers(const Call& call) {
  std::string address = read_text_argument(call, "address");
  // An environment variable that is set but empty counts as unset, so the option then keeps its
  // default.
  accounts::DiscoveryOptions options;
  // An outside database of providers' documents is configuration, as none is built in.
  if (const char* database = std::getenv("ENVELARK_ISP_DATABASE_URL"); database && *database)
    options.isp_database_url = database;
  options.http.connect_to_for_tests = test_connect_to();
  options.http.extra_ca_file = test_authority_file();
  options.dns.server = test_name_server();
  auto found = accounts::find_mail_servers(std::move(address), std::move(options));
  const accounts::DiscoveryAnswer answer = co_await std::move(found);
  co_return accounts::discovery_answer_json(answer);
}

// The order of the tests matters. A refused sign-in gets the app password hint even if the error
// is also final; another final error speaks for itself; what remains is treated as a connection
// problem. With the label "sending", that last case reads "Couldn't reach the sending server."
std::string password_error_text(const provider::SyncError& error, std::string_view label) {
  if (error.code() == FailureCode::SignInNeeded) return std::string(kPasswordRefused);
  if (error.is_final()) {
    // "mail.example.com won't encrypt the connection, …" starts with a host and speaks of a
    // connection: the classifier would turn it into a network complaint.
    std::string_view text = core::trim_white_space(error.text());
    // A final error with blank text still has to give a sentence, because callers show the result
    // as it is.
    return text.empty() ? std::string(kSomethingWentWrong) : std::string(text);
  }
  // The user's sentence below leaves out the cause, so the error's own wording is written to
  // stderr.
  std::string line = fmt::format("{} check: {}\n", label, error.display_text());
  std::fwrite(line.data(), 1, line.size(), stderr);
  return fmt::format("Couldn't reach the {} server. Check the settings and your internet.", label);
}

// The servers are tried one after the other: a failure of the incoming server returns at once, the
// SMTP server is not contacted, and the user gets one sentence to act on. The parameters are taken
// by value so that they live in the coroutine across both waits.
asio::awaitable<std::optional<std::string>> check_servers(store::MailServers servers,
                                                          std::string password) {
  // The password is copied here because the SMTP check still needs it; that second use may move
  // it.
  auto incoming =
      imap::check_incoming_server(servers.imap, servers.smtp, servers.username, password);
  auto signed_in = co_await std::move(incoming);
  if (!signed_in) co_return password_error_text(signed_in.error(), "incoming mail");
  auto sending = imap::check_smtp_server(servers.smtp, servers.username, std::move(password));
  auto sent = co_await std::move(sending);
  if (!sent) co_return password_error_text(sent.error(), "sending");
  co_return std::nullopt;
}

// Nothing is stored until both servers have accepted the password, so a refusal leaves no account
// to clean up. From there create_account does the writing and undoes its own partial work.
asio::awaitable<std::string> add_password_account(const Call& call, AppState& state) {
  store::AccountDetails details = read_account_details(call, "details");
  std::string address(core::trim_white_space(read_text_argument(call, "address")));
  std::string password = read_text_argument(call, "password");
  store::MailServers servers = read_mail_servers(call, "servers");
  // Only a missing "@" is caught: "me.home.example" is refused here, while "me@" passes. The
  // servers are asked about the separate user name in the server settings, not about this address.
  if (address.find('@') == std::string::npos)
    throw UserMessage("That doesn't look like an email address.");
  // Copies go to the check, since the same servers and password are moved into the new account
  // once it succeeds.
  auto checking = check_servers(servers, password);
  std::optional<std::string> refused = co_await std::move(checking);
  if (refused) throw UserMessage(*refused);
  auto creating =
      create_account(call.app(), state, store::Service::Imap, std::move(details),
                     std::move(address), NewPassword{std::move(password), std::move(servers)});
  const std::int64_t id = co_await std::move(creating);
  co_return std::to_string(id);
}

asio::awaitable<std::string> add_account(const Call& call, AppState& state) {
  // Both arguments are read before the sign-in, so a throw from either leaves no grant to hand
  // back.
  const store::Service service = read_service(call, "service");
  store::AccountDetails details = read_account_details(call, "details");
  auto signing = sign_in_for(call, state, service);
  auth::SignedIn signed_in = co_await std::move(signing);
  // C++ doesn't allow co_await inside a catch handler, and handing the grant back has to be
  // awaited. The exception is therefore parked here and thrown again after the cleanup.
  std::exception_ptr failed;
  std::int64_t id = 0;
  try {
    // Address and grant are copied, not moved, because the failure path below still needs both.
    auto creating = create_account(call.app(), state, service, std::move(details),
                                   signed_in.address, NewGrant{signed_in.access, signed_in.grant});
    id = co_await std::move(creating);
  } catch (...) {
    failed = std::current_exception();
  }
  // Reached, for example, when the address is already added: create_account throws, the fresh
  // grant is offered for discarding, and the user then sees the original message, not one about
  // the cleanup.
  if (failed) {
    auto discarding = discard_new_grant(state, service, signed_in.address, signed_in.grant);
    co_await std::move(discarding);
    std::rethrow_exception(failed);
  }
  co_return std::to_string(id);
}

// The stored password is replaced only after both servers have accepted the new one, so a mistyped
// password leaves the old one in place.
asio::awaitable<std::string> reconnect_with_password(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  std::string password = read_text_argument(call, "password");
  const store::AccountRow account = check_account_exists(state, account_id);
  // Server settings are saved by create_account for password accounts only, so an account made
  // through a service's sign-in ends here too.
  if (!account.servers)
    throw UserMessage("This account's server settings are missing. Remove it and add it again.");
  // The check uses the servers stored with the account; the call brings nothing but the password.
  auto checking = check_servers(*account.servers, password);
  std::optional<std::string> refused = co_await std::move(checking);
  if (refused) throw UserMessage(*refused);
  // Throws if the account was removed while the servers were being asked, so the sync below isn't
  // started for an account that's gone.
  auto keeping = keep_account_secret(state, account_id, sync::Password{std::move(password)});
  co_await std::move(keeping);
  sync::start_account_sync(state.sync, call.app().runtime().executor(), account_id);
  sync::emit_account_event(*state.sync, "sync-status", account_id);
  co_return reply_null();
}

// The user may sign in as anybody in the service's window, so the result is tied to the account by
// its address before anything is stored.
asio::awaitable<std::string> reconnect_account(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  const store::AccountRow account = check_account_exists(state, account_id);
  auto signing = sign_in_for(call, state, account.service);
  auth::SignedIn signed_in = co_await std::move(signing);
  if (signed_in.address != account.address) {
    auto discarding = discard_new_grant(state, account.service, signed_in.address, signed_in.grant);
    co_await std::move(discarding);
    throw UserMessage(
        fmt::format("That's {}. Sign in as {} instead.", signed_in.address, account.address));
  }
  // Kept only while the account exists: a grant for a removed account, or one the credential
  // store refused, goes back to the service.
  std::exception_ptr failed;
  // Same shape as in add_account: the handler can't await, so the exception waits until the grant
  // has been dealt with.
  try {
    auto keeping = keep_account_secret(state, account_id, signed_in.grant);
    co_await std::move(keeping);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    auto discarding = discard_new_grant(state, account.service, signed_in.address, signed_in.grant);
    co_await std::move(discarding);
    std::rethrow_exception(failed);
  }
  // Started only once the grant is stored. The access token from this sign-in goes along, as
  // create_account does with a new account's first token.
  sync::start_account_sync(state.sync, call.app().runtime().executor(), account_id,
                           signed_in.access);
  sync::emit_account_event(*state.sync, "sync-status", account_id);
  co_return reply_null();
}

// Returns once the rows are deleted and the clearing of files and secret has finished. Revoking a
// grant at the service runs on its own and may still be under way.
asio::awaitable<std::string> remove_account(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  auto removing = remove_account_everywhere(call.app(), state, account_id);
  co_await std::move(removing);
  co_return reply_null();
}

// Changes the name and look only; address, service and servers stay as they are. A blank name is
// refused here, unlike in create_account, which falls back to the address.
asio::awaitable<std::string> update_account(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  const store::AccountDetails details = read_account_details(call, "details");
  // A view into the details, which must stay alive and unchanged until the store has taken the
  // label.
  const std::string_view label = core::trim_white_space(details.label);
  if (label.empty()) throw UserMessage("An account needs a name.");
  {
    // The block ends the writer's lock before the event is sent, so whoever handles the event
    // doesn't find it held.
    auto writer = state.writer->lock();
    store::update_account_details(*writer, account_id, label, details.glyph, details.hue,
                                  details.chroma);
  }
  sync::emit_account_event(*state.sync, "sync-status", account_id);
  co_return reply_null();
}

// Joins three sources by account id: rows and unread counts from the store, and sync states from
// memory. The database lock is released before the states are locked, so the two are not held
// together.
asio::awaitable<std::string> list_accounts(const Call&, AppState& state) {
  std::vector<store::AccountRow> rows;
  std::vector<std::pair<std::int64_t, std::int64_t>> unread;
  {
    // Rows and counts are read under one hold of the reader's lock.
    auto reader = state.reader.lock();
    rows = store::list_accounts_rows(*reader);
    unread = store::unread_inbox_counts(*reader);
  }
  std::vector<AccountSummary> summaries;
  {
    auto statuses = state.sync->sync_statuses.lock();
    for (store::AccountRow& row : rows) {
      // The defaults stand for accounts the other sources don't know: no status, which the JSON
      // writer reports as syncing, and zero unread. The row is moved in, so from here its id must
      // be read from the summary.
      AccountSummary summary{std::move(row), std::nullopt, 0};
      if (auto found = statuses->find(summary.row.id); found != statuses->end())
        summary.status = found->second;
      // An account without an entry keeps 0. With counts (1, 4) and (3, 2), account 2 shows 0 and
      // account 3 shows 2.
      for (const auto& [account, count] : unread) {
        if (account == summary.row.id) {
          summary.unread = count;
          break;
        }
      }
      summaries.push_back(std::move(summary));
    }
  }
  co_return account_summaries_json(summaries);
}

}  // namespace envelark::app

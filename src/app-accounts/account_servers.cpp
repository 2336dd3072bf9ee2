// A command's own session or connection to an account's mail server.
#include "app-accounts/account_servers.h"

#include "app-accounts/accounts.h"
#include "app-connect/account_connect.h"
#include "app-connect/jmap_account.h"
#include "app/app_state.h"
#include "app/errors.h"
#include "mail-sync/account_task.h"

namespace envelark::app {

std::string server_error_message(const provider::SyncError& error) {
  return sentence_for(error.failure());
}

namespace {

// Marked as not returning, so callers can use the expected value straight after the check. It is
// the common exit for failures reported by a server or a credential.
[[noreturn]] void fail_with_server_error(const provider::SyncError& error) {
  throw Error(server_error_message(error));
}

asio::awaitable<std::string> account_secret_now(AppState& state, std::int64_t account_id) {
  std::shared_ptr<sync::AccountCredential> credential;
  {
    // The lock covers only the copying of the shared pointer and is released before the wait
    // below. The copy also keeps the credential alive if its map entry is removed meanwhile.
    auto credentials = state.sync->account_credentials.lock();
    if (auto found = credentials->find(account_id); found != credentials->end())
      credential = found->second;
  }
  if (!credential) throw UserMessage(kSignInAgain);
  auto asking = credential->access_token();
  auto secret = co_await std::move(asking);
  if (!secret) fail_with_server_error(secret.error());
  co_return std::move(*secret);
}

asio::awaitable<std::unique_ptr<imap::ImapSession>> open_imap_alone(
    AppState& state, const store::AccountRow& account, std::string secret) {
  std::expected<imap::ImapProvider, std::string> provider =
      account_imap_provider(*state.sync, account);
  // This error is already a sentence for the user, so it is thrown as it is and not worded by
  // failure code.
  if (!provider) throw UserMessage(provider.error());
  auto opening = imap::open_imap_session(*provider, std::move(secret));
  auto session = co_await std::move(opening);
  if (!session) fail_with_server_error(session.error());
  co_return std::move(*session);
}

asio::awaitable<jmap::JmapProvider> open_jmap_alone(AppState& state, std::string secret) {
  std::optional<jmap::JmapSettings> settings = jmap_service_settings(*state.sync);
  // With no JMAP service configured there is nothing to connect to, and the user gets the same
  // sentence as for a missing credential.
  if (!settings) throw UserMessage(kSignInAgain);
  auto connecting = jmap::connect_jmap(std::move(*settings), std::move(secret));
  auto connected = co_await std::move(connecting);
  if (!connected) fail_with_server_error(connected.error());
  co_return std::move(*connected);
}

}  // namespace

asio::awaitable<std::string> ask_account_server(AppState& state, std::int64_t account_id,
                                                OverJmap over_jmap, OverImap over_imap) {
  // Looked up first, so that a removed account is reported as removed and not as one that needs a
  // new sign-in.
  const store::AccountRow account = check_account_exists(state, account_id);
  auto asking = account_secret_now(state, account_id);
  std::string secret = co_await std::move(asking);
  provider::SyncResult<std::string> answer;
  if (account.service == store::Service::Fastmail) {
    auto connecting = open_jmap_alone(state, std::move(secret));
    // The callback gets a reference to this local, so the provider has to stay in scope until the
    // callback's coroutine has finished. The IMAP branch owns its session in the same way.
    jmap::JmapProvider provider = co_await std::move(connecting);
    auto working = over_jmap(provider);
    answer = co_await std::move(working);
  } else {
    auto opening = open_imap_alone(state, account, std::move(secret));
    std::unique_ptr<imap::ImapSession> session = co_await std::move(opening);
    auto working = over_imap(*session);
    answer = co_await std::move(working);
  }
  // Tested after the branches, when the connection or session has already been destroyed, so a
  // failed answer doesn't keep one open while the exception travels.
  if (!answer) fail_with_server_error(answer.error());
  co_return std::move(*answer);
}

}  // namespace envelark::app

// The supervision of one account's sync: connect, run the account loop on the connection, and
// wait with a doubling back-off after failures, until the account needs a new sign-in.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mail-auth/oauth.h"
#include "mail-store/records.h"
#include "mail-sync/context.h"

namespace envelark::auth {
class GrantEvents;
class TokenCache;
}  // namespace envelark::auth
namespace envelark::platform {
class CredentialStore;
}

namespace envelark::sync {

// What the account signs in with: a password, or an OAuth grant whose access tokens are cached.
class AccountCredential {
 public:
  virtual ~AccountCredential() = default;
  // The password, or a fresh enough access token; SignInNeeded when the grant was rejected.
  virtual asio::awaitable<SyncResult<std::string>> access_token() = 0;
  // A token the server refused: the next access_token asks for a new one.
  virtual asio::awaitable<void> forget_access_token() = 0;
};

// The password form: the same password every time, nothing to forget.
class PasswordCredential final : public AccountCredential {
 public:
  explicit PasswordCredential(std::string password) : password_(std::move(password)) {}
  asio::awaitable<SyncResult<std::string>> access_token() override { co_return password_; }
  asio::awaitable<void> forget_access_token() override { co_return; }

 private:
  std::string password_;
};

// The OAuth form: access tokens from the account's token cache.
class OAuthCredential final : public AccountCredential {
 public:
  explicit OAuthCredential(std::shared_ptr<auth::TokenCache> cache) : cache_(std::move(cache)) {}
  asio::awaitable<SyncResult<std::string>> access_token() override;
  asio::awaitable<void> forget_access_token() override;

 private:
  std::shared_ptr<auth::TokenCache> cache_;
};

// Keeps the account's entry in the credential store in step with its token cache: a renewed
// grant is saved; a refused one is deleted only while the entry still holds it (a newer sign-in
// may have stored another meanwhile).
std::shared_ptr<auth::GrantEvents> stored_grant_events(
    std::shared_ptr<platform::CredentialStore> store, std::int64_t account_id);

// A connected provider with the ingest that stores what it fetches.
struct ConnectedAccount {
  std::unique_ptr<MailProvider> provider;
  Ingest ingest;
  StagedIngest staged_ingest{};  // the same ingest in two halves, where the provider offers it
  // The server the account's mail comes from: named by a failure of the session that its own
  // layers left without one (a server's refusal, a connection closed under a command).
  std::string server_host{};
};

// Opens a connection with a token (or password).
using ConnectAccount =
    std::function<asio::awaitable<SyncResult<ConnectedAccount>>(std::string token)>;

// How the host's connect_account has an account's task connect; an empty `connect` when the
// account can't be reached (it then needs a new sign-in).
struct AccountConnection {
  ConnectAccount connect;
};

// Waits `delay`, or less when the account is woken (sync_now, a queued change).
asio::awaitable<void> wait_or_wake(std::chrono::steady_clock::duration delay,
                                   net::WakeSignal& wake);

// The task's waits: `first` doubling up to `most` after failures, measured on `now` and waited
// with `wait`, which tests replace.
struct BackOff {
  std::chrono::steady_clock::duration first = std::chrono::seconds(5);
  std::chrono::steady_clock::duration most = std::chrono::seconds(300);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration, net::WakeSignal&)> wait =
      wait_or_wake;
};

// Connects and runs the account loop for as long as it can: Offline with a reason and the
// connect back-off after a failed connection, Offline and the run back-off (same connection)
// after a failed run, one reconnect with a forgotten token after the loop needs a sign-in. A
// connection resets the connect back-off, a clean end of the loop the run back-off. What would
// follow at once (a new run after a clean end, a reconnection after a later refused token) waits
// for a floor instead when the run or connection before it ended sooner than that floor after
// it began; the floor doubles each time it holds one back and is `first` again after one that
// lasted longer. A server whose change walks keep stalling has the account started over at most
// once per `most` (StalledWalks). Returns when the account needs a new sign-in (SignInNeeded
// recorded).
asio::awaitable<void> supervise_account(SyncHost& host, std::int64_t account_id,
                                        AccountCredential& credential, ConnectAccount connect,
                                        net::WakeSignal& wake, BackOff back_off = {});

// Starts the account's sync task on `executor` in place of any earlier one (which is stopped at
// its next wait). The task reads the account's row and secret, publishes its credential and wake
// handle and supervises the account until it needs a new sign-in. `initial_token` is the access
// token of a sign-in that has just finished, used before the grant is asked for one. The host's
// connect_account says how the account connects.
void start_account_sync(const std::shared_ptr<SyncHost>& host,
                        const asio::any_io_executor& executor, std::int64_t account_id,
                        std::optional<auth::BearerToken> initial_token = std::nullopt);

// Stops the account's sync task, if one runs.
void stop_account_sync(SyncHost& host, std::int64_t account_id);

// Stops the account's sync task and takes the account out of the host's tables (status,
// credential, wake handle), for an account being removed. The task itself ends at its next
// suspension and publishes nothing after that.
void forget_account_sync(SyncHost& host, std::int64_t account_id);

}  // namespace envelark::sync

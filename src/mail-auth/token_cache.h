// Access tokens for an account's stored grant: the current token while it has more than two
// minutes left, else one refresh at a time for all callers, keeping the credential store in step.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mail-auth/client.h"
#include "mail-auth/grant.h"
#include "mail-provider/sync_error.h"
#include "net/async_mutex.h"

namespace envelark::auth {

// What the token cache tells the account's keeper of secrets.
class GrantEvents {
 public:
  virtual ~GrantEvents() = default;
  // Keeps the renewed grant; the credential store's error text when it couldn't.
  virtual asio::awaitable<std::optional<std::string>> grant_renewed(Grant grant) = 0;
  // The server refused `grant` for good: forget it, unless what is stored is no longer it.
  virtual asio::awaitable<void> grant_rejected(Grant grant) = 0;
};

// A cached token is handed out only while it is valid for longer than this.
inline constexpr auto kRefreshMargin = std::chrono::seconds(120);

class TokenCache {
 public:
  using Clock = std::function<TokenClock::time_point()>;

  TokenCache(std::shared_ptr<AuthClient> auth, std::shared_ptr<GrantEvents> events, Grant grant,
             std::optional<BearerToken> first, Clock clock = TokenClock::now);

  // The token, SignInNeeded when the grant was refused for good, or Other with the sentence.
  asio::awaitable<provider::SyncResult<std::string>> access_token();
  // The next access_token refreshes even if the current token is fresh.
  asio::awaitable<void> forget_access_token();

  // The grant in use (tests look at it).
  asio::awaitable<Grant> current_grant();

 private:
  asio::awaitable<provider::SyncResult<std::string>> refresh();

  std::shared_ptr<AuthClient> auth_;
  std::shared_ptr<GrantEvents> events_;
  Clock clock_;
  net::AsyncMutex lock_;
  // Guarded by lock_.
  Grant grant_;
  std::optional<std::string> access_token_;
  TokenClock::time_point expires_at_{};
  // A renewed grant the store didn't take yet. It is kept and used all the same: a server that
  // rotates refresh tokens has already invalidated the stored one.
  bool unsaved_ = false;
};

}  // namespace envelark::auth

// The per-account access-token cache.
#include "mail-auth/token_cache.h"

#include "mail-auth/token.h"

namespace envelark::auth {

// Keeps one account's grant and access token in memory and renews them through request_token,
// reporting each change to GrantEvents. The public coroutines take lock_ first and hold it until
// they finish, so callers that arrive during a refresh wait and then find its token. refresh
// relies on access_token already holding the lock and must not take it again.
TokenCache::TokenCache(std::shared_ptr<AuthClient> auth, std::shared_ptr<GrantEvents> events,
                       Grant grant, std::optional<BearerToken> first, Clock clock)
    : auth_(std::move(auth)),
      events_(std::move(events)),
      clock_(std::move(clock)),
      grant_(std::move(grant)) {
  if (first) {
    access_token_ = std::move(first->access_token);
    expires_at_ = first->expires_at;
  }
}

asio::awaitable<provider::SyncResult<std::string>> TokenCache::access_token() {
  net::AsyncLock held = co_await lock_.lock();
  // A grant that couldn't be stored is offered again before any token is handed out. Once it is
  // stored, the token from that earlier refresh is still cached and can be used without another
  // request.
  if (unsaved_) {
    auto failure = co_await events_->grant_renewed(grant_);
    if (failure) co_return std::unexpected(provider::SyncError::other(std::move(*failure)));
    unsaved_ = false;
  }
  // With exactly 120 seconds left the token is refreshed; with 121 it is handed out.
  if (access_token_ && expires_at_ > clock_() + kRefreshMargin) co_return *access_token_;
  co_return co_await refresh();
}

asio::awaitable<provider::SyncResult<std::string>> TokenCache::refresh() {
  net::FormPairs pairs = {{"client_id", grant_.client_id},
                          {"grant_type", "refresh_token"},
                          {"refresh_token", grant_.refresh_token}};
  auto answer = co_await request_token(auth_, std::move(pairs));
  if (!answer) {
    if (answer.error().kind() == AuthError::Kind::SignInNeeded) {
      co_await events_->grant_rejected(grant_);
      co_return std::unexpected(provider::SyncError::needs_sign_in());
    }
    co_return std::unexpected(provider::SyncError(answer.error().failure()));
  }
  // An answer without a refresh token or scope leaves the old one in force. This must be built
  // before the answer is moved into bearer_token.
  Grant renewed{grant_.client_id, answer->refresh_token.value_or(grant_.refresh_token),
                answer->scope.value_or(grant_.scope)};
  auto token = bearer_token(std::move(*answer), clock_());
  if (!token) co_return std::unexpected(provider::SyncError(token.error().failure()));
  auto failure = co_await events_->grant_renewed(renewed);
  // Memory is updated before the storing result is looked at, so a failed save loses neither the
  // new grant nor its token.
  grant_ = std::move(renewed);
  access_token_ = token->access_token;
  expires_at_ = token->expires_at;
  if (failure) {
    unsaved_ = true;
    co_return std::unexpected(
        provider::SyncError::other(AuthError::unsaved(*failure).display_text()));
  }
  co_return std::move(token->access_token);
}

asio::awaitable<void> TokenCache::forget_access_token() {
  net::AsyncLock held = co_await lock_.lock();
  // The expiry can stay, since access_token checks for a token before comparing times.
  access_token_.reset();
}

asio::awaitable<Grant> TokenCache::current_grant() {
  net::AsyncLock held = co_await lock_.lock();
  co_return grant_;
}

}  // namespace envelark::auth

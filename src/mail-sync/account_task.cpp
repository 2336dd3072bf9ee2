// The supervision of an account's sync.
#include "mail-sync/account_task.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "mail-sync/account_loop.h"

namespace envelark::sync {

namespace {

using namespace asio::experimental::awaitable_operators;
using Duration = std::chrono::steady_clock::duration;

asio::awaitable<void> sleep_for(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Duration doubled(Duration value, const BackOff& back_off) {
  return std::min(value * 2, back_off.most);
}

SyncStatus status(SyncStatus::Kind kind) { return SyncStatus{kind, {}}; }

// A connection, or why there is none: no reason means a new sign-in is needed.
struct ConnectFailure {
  std::optional<std::string> reason;
};

asio::awaitable<std::expected<ConnectedAccount, ConnectFailure>> connect_account(
    AccountCredential& credential, const ConnectAccount& connect) {
  for (int attempt = 0;; ++attempt) {
    auto token_call = credential.access_token();
    auto token = co_await std::move(token_call);
    if (!token) co_return std::unexpected(ConnectFailure{offline_reason(std::move(token.error()))});
    auto connect_call = connect(std::move(*token));
    auto connected = co_await std::move(connect_call);
    if (connected) co_return std::move(*connected);
    // A refused token may have been revoked or have run out early: once more with a new one.
    if (connected.error().kind() == SyncError::Kind::NeedsSignIn && attempt == 0) {
      credential.forget_access_token();
      continue;
    }
    co_return std::unexpected(ConnectFailure{offline_reason(std::move(connected.error()))});
  }
}

// Runs the loop on one connection until it needs a sign-in; true when the connection made
// progress (a round succeeded, or the first sync moved on).
asio::awaitable<bool> run_connected(SyncHost& host, std::int64_t account_id,
                                    ConnectedAccount& account, net::WakeSignal& wake,
                                    const BackOff& back_off) {
  SyncContext context{host, account_id, *account.provider, account.ingest, &wake};
  const auto start = first_sync_progress(context);
  Duration run_back_off = back_off.first;
  bool connected = false;
  for (;;) {
    std::string reason;
    try {
      auto loop = sync_account_loop(context, connected);
      auto ended = co_await std::move(loop);
      if (ended) {
        run_back_off = back_off.first;
        continue;
      }
      if (ended.error().kind() == SyncError::Kind::NeedsSignIn) {
        co_return connected || first_sync_progress(context) != start;
      }
      reason = ended.error().display_text();
    } catch (const store::DbError& error) {
      reason = std::string("database: ") + error.what();
    }
    record_sync_status(host, account_id, SyncStatus::offline(std::move(reason)));
    auto wait = wait_or_wake(run_back_off, wake);
    co_await std::move(wait);
    run_back_off = doubled(run_back_off, back_off);
  }
}

}  // namespace

asio::awaitable<void> wait_or_wake(Duration delay, net::WakeSignal& wake) {
  auto either = sleep_for(delay) || wake.wait();
  co_await std::move(either);
}

asio::awaitable<void> supervise_account(SyncHost& host, std::int64_t account_id,
                                        AccountCredential& credential, ConnectAccount connect,
                                        net::WakeSignal& wake, BackOff back_off) {
  Duration connect_back_off = back_off.first;
  bool sign_in_retried = false;
  for (;;) {
    record_sync_status(host, account_id, status(SyncStatus::Kind::Syncing));
    auto connect_call = connect_account(credential, connect);
    auto connected = co_await std::move(connect_call);
    if (!connected) {
      if (!connected.error().reason) break;
      record_sync_status(host, account_id, SyncStatus::offline(*connected.error().reason));
      auto wait = wait_or_wake(connect_back_off, wake);
      co_await std::move(wait);
      connect_back_off = doubled(connect_back_off, back_off);
      continue;
    }
    connect_back_off = back_off.first;
    auto run = run_connected(host, account_id, *connected, wake, back_off);
    const bool progressed = co_await std::move(run);
    // Given up only when a refused token follows a connection that achieved nothing, and only
    // after one retry with a fresh token in the task's life.
    if (sign_in_retried && !progressed) break;
    credential.forget_access_token();
    sign_in_retried = true;
  }
  record_sync_status(host, account_id, status(SyncStatus::Kind::SignInNeeded));
}

}  // namespace envelark::sync

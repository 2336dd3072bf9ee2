// The wake-up signal: a flag for the wake nobody waited for, and a timer that a wake cancels.
// The timer's wait is started under the signal's lock from inside the suspension itself, so no
// wake from another thread can slip in between the check and the wait.
#include "net/wake.h"

#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <system_error>

namespace envelark::net {

namespace detail {

struct WakeWaiter {
  WakeWaiter(const asio::any_io_executor& executor, asio::steady_timer::time_point deadline)
      : timer(executor, deadline) {}
  asio::steady_timer timer;
  bool woken = false;  // guarded by WakeState::m
};

struct WakeState {
  std::mutex m;
  bool pending = false;
  // The wait in progress. Owned by the waiting coroutine, so that a runtime torn down under it
  // takes the timer with it and a late wake finds nothing to touch.
  std::weak_ptr<WakeWaiter> waiter;
};

}  // namespace detail

WakeSignal::WakeSignal() : state_(std::make_shared<detail::WakeState>()) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() {
  std::lock_guard guard(state_->m);
  const std::shared_ptr<detail::WakeWaiter> waiter = state_->waiter.lock();
  if (!waiter) {
    state_->pending = true;
    return;
  }
  waiter->woken = true;
  waiter->timer.cancel();
  state_->waiter.reset();
}

asio::awaitable<void> WakeSignal::wait() {
  auto until = wait_until(asio::steady_timer::time_point::max());
  co_await std::move(until);
}

asio::awaitable<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration time) {
  auto until = wait_until(std::chrono::steady_clock::now() + time);
  co_return co_await std::move(until);
}

asio::awaitable<bool> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<detail::WakeState> state = state_;
  {
    std::lock_guard guard(state->m);
    if (state->pending) {
      state->pending = false;
      co_return true;
    }
  }
  auto waiter = std::make_shared<detail::WakeWaiter>(co_await asio::this_coro::executor, deadline);
  auto initiation = [state, waiter](auto handler) {
    std::lock_guard guard(state->m);
    if (state->pending) {
      // Woken while this caller was on its way: the wait ends at once.
      state->pending = false;
      waiter->woken = true;
      waiter->timer.expires_at(asio::steady_timer::time_point::min());
    } else {
      // One wait at a time: an earlier one still there ends as if woken.
      if (auto earlier = state->waiter.lock()) {
        earlier->woken = true;
        earlier->timer.cancel();
      }
      state->waiter = waiter;
    }
    waiter->timer.async_wait(std::move(handler));
  };
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
        initiation, asio::use_awaitable);
  } catch (const std::system_error&) {
    // Cancelled: by a wake, or because the wait was given up.
  }
  const bool given_up =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  std::lock_guard guard(state->m);
  if (state->waiter.lock() == waiter) state->waiter.reset();
  if (given_up && waiter->woken) state->pending = true;
  // A wake at the deadline counts as a wake, whichever of the two ended the timer's wait.
  co_return waiter->woken && !given_up;
}

}  // namespace envelark::net

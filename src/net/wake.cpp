// The wake-up signal: a flag for the wake nobody waited for, and a timer that a wake cancels.
#include "net/wake.h"

#include <asio/cancellation_state.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace envelark::net {

struct WakeSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;
};

void WakeSignal::notify() {
  std::lock_guard lock(mutex_);
  if (!waiter_) {
    pending_ = true;
    return;
  }
  // Cancelled under the lock: the waiter takes the lock before it touches anything again.
  waiter_->woken = true;
  waiter_->timer.cancel();
  waiter_.reset();
}

asio::awaitable<void> WakeSignal::wait() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return;
    }
    waiter = std::make_shared<Waiter>(executor);
    waiter_ = waiter;
  }
  std::error_code ended;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
  const bool given_up =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  std::lock_guard lock(mutex_);
  if (waiter_ == waiter) waiter_.reset();
  if (given_up && waiter->woken) pending_ = true;
}

}  // namespace envelark::net

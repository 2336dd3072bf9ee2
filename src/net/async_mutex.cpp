// The queue behind AsyncMutex: waiters hand-off in arrival order, cancellation without lost locks.
#include "net/async_mutex.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <system_error>

namespace envelark::net {

namespace detail {

// Completed exactly once, by whoever takes it out of the queue (or past it) under the state's lock.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
  bool queued = false;  // guarded by MutexState::m
};

struct MutexState {
  std::mutex m;
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> queue;
};

namespace {

template <class Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  // Nothing of this waiter is touched once the handler is posted: the caller may resume on
  // another thread at once and drop the last reference to it.
  void complete(std::error_code ec) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ec]() mutable {
      std::move(handler)(ec);
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                        asio::execution::outstanding_work.tracked)) work_;
};

void hand_on(const std::shared_ptr<MutexState>& state) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(state->m);
    if (state->queue.empty()) {
      state->locked = false;
      return;
    }
    next = std::move(state->queue.front());
    state->queue.pop_front();
    next->queued = false;
  }
  next->complete({});
}

}  // namespace
}  // namespace detail

AsyncLock::AsyncLock(AsyncLock&& other) noexcept : state_(std::move(other.state_)) {}

AsyncLock& AsyncLock::operator=(AsyncLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncLock::~AsyncLock() { release(); }

void AsyncLock::release() {
  if (auto state = std::move(state_)) detail::hand_on(state);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

std::optional<AsyncLock> AsyncMutex::try_lock() {
  std::lock_guard guard(state_->m);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return AsyncLock(state_);
}

asio::awaitable<AsyncLock> AsyncMutex::lock() {
  if (auto lock = try_lock()) co_return std::move(*lock);
  auto state = state_;
  auto initiation = [state](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<detail::WaiterFor<Handler>>(std::move(handler));
    // Installed while no other thread can see the waiter: once it is queued, a release elsewhere
    // may hand it the lock and resume the caller, which clears this slot.
    if (slot.is_connected()) {
      std::weak_ptr<detail::MutexState> weak_state = state;
      slot.assign([weak_state, waiter](asio::cancellation_type) {
        // A copy: this handler may be destroyed as soon as the waiter is completed.
        const auto cancelled = waiter;
        auto state = weak_state.lock();
        if (!state) return;
        {
          std::lock_guard guard(state->m);
          if (!cancelled->queued) return;  // already the holder: the lock stands
          std::erase(state->queue, cancelled);
          cancelled->queued = false;
        }
        cancelled->complete(asio::error::operation_aborted);
      });
    }
    bool take_now = false;
    {
      std::lock_guard guard(state->m);
      if (!state->locked) {
        // Released while this caller was on its way: take it without queueing.
        state->locked = true;
        take_now = true;
      } else {
        waiter->queued = true;
        state->queue.push_back(waiter);
      }
    }
    if (take_now) waiter->complete({});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      initiation, asio::use_awaitable);
  co_return AsyncLock(state);
}

}  // namespace envelark::net

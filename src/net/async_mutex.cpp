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

struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
  bool queued = true;  // guarded by MutexState::m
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
        work_(asio::prefer(asio::get_associated_executor(*handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec) override {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    work_ = {};
  }

 private:
  std::optional<Handler> handler_;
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
  // A named initiation, not a temporary inside co_await: g++ 12 destroys such lambda
  // temporaries twice, which would drop the state's count twice.
  auto initiation = [state](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<detail::WaiterFor<Handler>>(std::move(handler));
    {
      std::lock_guard guard(state->m);
      if (!state->locked) {
        // Released while this caller was on its way: take it without queueing.
        state->locked = true;
        waiter->queued = false;
      } else {
        state->queue.push_back(waiter);
      }
    }
    if (!waiter->queued) {
      waiter->complete({});
      return;
    }
    if (slot.is_connected()) {
      std::weak_ptr<detail::MutexState> weak_state = state;
      slot.assign([weak_state, waiter](asio::cancellation_type) {
        auto state = weak_state.lock();
        if (!state) return;
        {
          std::lock_guard guard(state->m);
          if (!waiter->queued) return;  // already the holder: the lock stands
          std::erase(state->queue, waiter);
          waiter->queued = false;
        }
        waiter->complete(asio::error::operation_aborted);
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      initiation, asio::use_awaitable);
  co_return AsyncLock(state);
}

}  // namespace envelark::net

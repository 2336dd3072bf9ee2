// A first-come, first-served lock for coroutines that hold it across network waits.
#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace envelark::net {

namespace detail {
struct MutexState;
}

// Ownership of an AsyncMutex: released when destroyed, moved or released by hand.
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(AsyncLock&& other) noexcept;
  AsyncLock& operator=(AsyncLock&& other) noexcept;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock();

  void release();
  bool owns_lock() const { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncLock(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MutexState> state_;
};

// Waiters are served strictly in the order they asked, from any thread or strand, and never block
// a thread. A release hands the lock straight to the next waiter, so no late caller can overtake.
class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Resumes on the caller's executor once every earlier waiter has had its turn. Cancelling the
  // wait takes the caller out of the queue and throws system_error(operation_aborted); a lock
  // already handed over when the cancellation arrives is kept and returned.
  asio::awaitable<AsyncLock> lock();

  // The lock when it is free at once and nobody is waiting, else none.
  std::optional<AsyncLock> try_lock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace envelark::net

// A wake-up signal that keeps at most one pending wake: given while nobody waits, it ends the
// next wait at once; several given meanwhile count as one.
#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>

namespace envelark::net {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Any thread; never blocks, never fails.
  void notify();

  // Ends at the next wake, or at once when one is pending. A wait given up (cancelled) takes no
  // wake with it: one that arrived as it was given up stays pending for the next wait.
  asio::awaitable<void> wait();

 private:
  struct Waiter;
  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<Waiter> waiter_;  // the wait in progress, if any
};

}  // namespace envelark::net

// A wake-up signal that keeps at most one pending wake: given while nobody waits, it ends the
// next wait at once; several given meanwhile count as one.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace envelark::net {

namespace detail {
struct WakeState;
}

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Any thread; never blocks, never fails.
  void notify();

  // Ends at the next wake, or at once when one is pending. One wait at a time: a second wait
  // ends the first as if woken. A wait given up (cancelled) takes no wake with it: one that
  // arrived as it was given up stays pending for the next wait.
  asio::awaitable<void> wait();

  // The same, ending at `deadline` at the latest: true when a wake ended it. One timer does
  // both, so the wait needs no second operation beside it to time it out.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration time);

 private:
  std::shared_ptr<detail::WakeState> state_;
};

}  // namespace envelark::net

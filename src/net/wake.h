// A wake-up signal that keeps at most one pending wake: given while nobody waits, it ends the
// next wait at once; several given meanwhile count as one.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <system_error>

namespace envelark::net {

class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor) : channel_(executor, 1) {}

  // Any thread; never blocks, never fails.
  void notify() { channel_.try_send(std::error_code{}, true); }

  // Ends at the next wake, or at once when one is pending.
  asio::awaitable<void> wait();

 private:
  // Two values: Asio 1.22 finds the one-value form ambiguous.
  asio::experimental::concurrent_channel<void(std::error_code, bool)> channel_;
};

}  // namespace envelark::net

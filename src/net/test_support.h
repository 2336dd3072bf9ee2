// Helpers for the runtime's tests: an io_context run by several threads, as the program runs it.
#pragma once
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace envelark::net {

// Runs `io` on `threads` threads until it runs out of work. False when that took longer than
// `limit`; the context is then stopped, so that a hang fails the test instead of blocking it.
inline bool run_on_threads(asio::io_context& io, int threads, std::chrono::seconds limit) {
  std::promise<void> finished;
  auto done = finished.get_future();
  std::atomic<int> running = threads;
  std::vector<std::jthread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      io.run();
      if (--running == 0) finished.set_value();
    });
  }
  if (done.wait_for(limit) == std::future_status::ready) return true;
  io.stop();
  return false;
}

}  // namespace envelark::net

// Helpers for the runtime's tests: an io_context run by several threads, as the program runs it,
// and one coroutine run to its end.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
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

// Runs the coroutine on a context of its own to its end and gives its result (or throws what it
// threw).
template <class T>
T run_to_end(asio::awaitable<T> operation) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace envelark::net

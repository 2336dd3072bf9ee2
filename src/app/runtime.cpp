// Starting and stopping the runtime's threads.
#include "app/runtime.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>

namespace envelark::app {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  // Asking for 0 or 1 still starts two. The guard in work_ is already in place, so a worker that
  // finds nothing queued waits instead of returning from run().
  for (unsigned i = 0; i < std::max(2u, workers); ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (std::thread& worker : workers_) {
    // A second stop() finds the threads already joined, and joining one again would throw.
    if (worker.joinable()) worker.join();
  }
  reading_.stop();
  reading_.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace envelark::app

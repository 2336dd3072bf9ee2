// The asynchronous runtime: worker threads running command bodies and long-lived tasks as
// coroutines, and a pool for blocking work (DNS, files, HTTP transfers, the keyring).
#pragma once
#include <asio.hpp>

#include <thread>
#include <vector>

namespace envelark::app {

class Runtime {
 public:
  // At least two workers, so that one long body never stalls the others.
  explicit Runtime(unsigned workers = std::max(2u, std::thread::hardware_concurrency()),
                   unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Ends the workers and the blocking pool and waits for what they are running; work still
  // queued is never run. Idempotent; never from one of the runtime's own threads.
  void stop();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace envelark::app

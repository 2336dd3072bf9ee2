// The asynchronous runtime: worker threads running command bodies and long-lived tasks as
// coroutines, and a pool for blocking work (DNS, files, HTTP transfers, the keyring).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace envelark::app {

class Runtime {
 public:
  static constexpr unsigned kWorkers = 2;

  // Two workers by default, whatever the number of cores: one long body never stalls the
  // others, and the heavy work of a sync (conversion, the store) runs on threads of its own.
  // More workers only make a sync's many short steps hop from thread to thread, each hop a
  // wake-up of a sleeping one: with one worker per core a first sync spent much of its time
  // switching threads.
  explicit Runtime(unsigned workers = kWorkers, unsigned blocking_threads = 8);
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

// The asynchronous runtime: worker threads running command bodies and long-lived tasks as
// coroutines, threads of their own for the page's reads of the store, and a pool for blocking
// work (DNS, files, HTTP transfers, the keyring).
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

  // Ends the workers, the reading threads and the blocking pool and waits for what they are
  // running; work still queued is never run. Idempotent; never from one of the runtime's own
  // threads.
  void stop();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  // Where the page's reads of the store run (a conversation, a page of the list, the folders),
  // for bodies that only read through the read-only connection. The workers' bodies and tasks
  // take the writer's lock, which blocks the thread: while several first syncs' writes hold it,
  // both workers sat waiting for it, and a click's read waited in their queue behind them.
  asio::any_io_executor reading() { return reading_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  // Two, so that one read writing out its answer never holds up the next one's statements.
  asio::thread_pool reading_{2};
  std::vector<std::thread> workers_;
};

}  // namespace envelark::app

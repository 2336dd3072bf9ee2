// Work on the blocking pool and the time limit around a wait.
#include "net/blocking.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "net/timeout.h"

namespace envelark::net {
namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, RunsOffTheCallersThreadAndResumesOnIt) {
  asio::io_context io;
  std::thread::id worker;
  int value = 0;
  const auto caller = std::this_thread::get_id();
  std::thread::id resumed;
  auto work = [&] {
    worker = std::this_thread::get_id();
    return 42;
  };
  auto run = [&]() -> asio::awaitable<void> {
    value = co_await run_blocking(work);
    resumed = std::this_thread::get_id();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
}

TEST(RunBlocking, TimeLimitDoesNotWaitForStuckWork) {
  asio::io_context io;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::optional<int> outcome = 7;
  auto stuck = [released] {
    released.wait();
    return 1;
  };
  auto run = [&]() -> asio::awaitable<void> {
    outcome = co_await with_timeout(run_blocking(stuck), 20ms);
  };
  asio::co_spawn(io, run(), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(outcome, std::nullopt);
  release->set_value();
}

// A context torn down while a job still holds its caller's wait (nobody cancelled it) takes the
// caller's frame with it; the job ending later touches nothing of the context.
TEST(RunBlocking, AContextGoneBeforeItsJobEndsTakesTheWaitingFrameWithIt) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto job_ended = std::make_shared<std::promise<void>>();
  auto ended = job_ended->get_future();
  std::atomic<bool> frame_gone{false};
  struct Marker {
    std::atomic<bool>* gone;
    ~Marker() { *gone = true; }
  };
  {
    asio::io_context io;
    auto waiting = [&]() -> asio::awaitable<void> {
      const Marker marker{&frame_gone};
      auto job = [released, job_ended] {
        released.wait();
        job_ended->set_value();
        return 1;
      };
      co_await run_blocking(job);
    };
    asio::co_spawn(io, waiting(), asio::detached);
    io.run_for(50ms);
    EXPECT_FALSE(frame_gone);
  }
  EXPECT_TRUE(frame_gone);
  release->set_value();
  ended.wait();
  // The job hands its answer over after it ends; give that a moment to touch what it would.
  std::this_thread::sleep_for(50ms);
}

TEST(WithTimeout, GivesTheResultWhenTheOperationIsFirst) {
  asio::io_context io;
  std::optional<int> outcome;
  auto quick = []() -> asio::awaitable<int> { co_return 5; };
  auto run = [&]() -> asio::awaitable<void> { outcome = co_await with_timeout(quick(), 10s); };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_EQ(outcome, 5);
}

}  // namespace
}  // namespace envelark::net

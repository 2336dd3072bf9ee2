// The FIFO async mutex: order of service, hand-over, cancellation of a waiter, threads.
#include "net/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "net/test_support.h"
#include "net/timeout.h"

namespace envelark::net {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// Counts the times a holder found another one inside.
struct Occupancy {
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  void enter() {
    if (inside.fetch_add(1) != 0) ++overlaps;
  }
  void leave() { inside.fetch_sub(1); }
};

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  auto waiter = [&](int i) -> asio::awaitable<void> {
    auto lock = co_await mutex.lock();
    order.push_back(i);
    co_await pause(1ms);
  };
  auto late = [&]() -> asio::awaitable<void> {
    co_await pause(5ms);
    EXPECT_TRUE(order.empty());
    // A caller arriving after the release must still queue behind the five waiting ones.
    holder->release();
    EXPECT_FALSE(mutex.try_lock());
    auto lock = co_await mutex.lock();
    order.push_back(99);
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, waiter(i), asio::detached);
  asio::co_spawn(io, late(), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheLockPassesOn) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal cancel;
  bool aborted = false;
  bool second_got_it = false;
  auto cancelled = [&]() -> asio::awaitable<void> {
    try {
      auto lock = co_await mutex.lock();
      ADD_FAILURE() << "the cancelled waiter got the lock";
    } catch (const std::system_error& failure) {
      aborted = failure.code() == asio::error::operation_aborted;
    }
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto lock = co_await mutex.lock();
    second_got_it = true;
  };
  auto driver = [&]() -> asio::awaitable<void> {
    co_await pause(2ms);
    cancel.emit(asio::cancellation_type::terminal);
    co_await pause(2ms);
    holder->release();
  };
  asio::co_spawn(io, cancelled(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, second(), asio::detached);
  asio::co_spawn(io, driver(), asio::detached);
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, NeverTwoHoldersAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  Occupancy occupancy;
  std::atomic<int> done = 0;
  std::promise<void> finished;
  constexpr int kTasks = 200;
  auto task = [&]() -> asio::awaitable<void> {
    auto lock = co_await mutex.lock();
    occupancy.enter();
    co_await asio::post(asio::use_awaitable);
    occupancy.leave();
    lock.release();
    if (done.fetch_add(1) + 1 == kTasks) finished.set_value();
  };
  for (int i = 0; i < kTasks; ++i) asio::co_spawn(asio::make_strand(pool), task(), asio::detached);
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  pool.join();
  EXPECT_EQ(occupancy.overlaps, 0);
}

// Waiters that can be cancelled, on the bare executor of four threads, taking turns so fast that
// the lock is often handed to one while it is still on its way in, and resumes it on another
// thread.
TEST(AsyncMutex, HandsOverToCancellableWaitersOnManyThreads) {
  constexpr int kTasks = 4;
  constexpr int kTurns = 5000;
  asio::io_context io;
  AsyncMutex mutex;
  Occupancy occupancy;
  std::atomic<int> turns = 0;
  std::vector<asio::cancellation_signal> never_emitted(kTasks);
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kTurns; ++i) {
      auto lock = co_await mutex.lock();
      occupancy.enter();
      occupancy.leave();
      lock.release();
      ++turns;
    }
  };
  for (auto& signal : never_emitted) {
    asio::co_spawn(io, task(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }
  ASSERT_TRUE(run_on_threads(io, kTasks, 20s));
  EXPECT_EQ(turns, kTasks * kTurns);
  EXPECT_EQ(occupancy.overlaps, 0);
  EXPECT_TRUE(mutex.try_lock());
}

// Limits from none to a few holders' turns, so that many waiters are given up while the lock is
// being handed to them: each either holds it alone or is out of the queue, and none is lost.
TEST(AsyncMutex, WaitersGivenUpWhileTheLockIsHandedOnAcrossThreads) {
  constexpr int kTasks = 2000;
  asio::io_context io;
  AsyncMutex mutex;
  Occupancy occupancy;
  std::atomic<int> done = 0;
  auto task = [&](int i) -> asio::awaitable<void> {
    const auto limit = std::chrono::microseconds(i % 5 * 40);
    auto lock = co_await with_timeout(mutex.lock(), limit);
    if (lock) {
      occupancy.enter();
      asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::microseconds(i % 3));
      co_await hold.async_wait(asio::use_awaitable);
      occupancy.leave();
      lock->release();
    }
    ++done;
  };
  for (int i = 0; i < kTasks; ++i) asio::co_spawn(io, task(i), asio::detached);
  ASSERT_TRUE(run_on_threads(io, 4, 20s));
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(occupancy.overlaps, 0);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace envelark::net

// The wake-up signal's one pending wake.
#include "net/wake.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace envelark::net {
namespace {

TEST(WakeSignal, KeepsOnePendingWakeAndWakesAWaiter) {
  asio::io_context io;
  WakeSignal wake;
  int woken = 0;
  // Three wakes before anyone waits: the first wait ends at once, the second waits for more.
  wake.notify();
  wake.notify();
  wake.notify();
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await wake.wait();
    ++woken;
    co_await wake.wait();
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 1);
  io.restart();
  auto later = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
    wake.notify();  // a waiter is there: it ends its wait
  };
  asio::co_spawn(io, later(), asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace envelark::net

namespace envelark::net {
namespace {

// A wait given up (another wait won the race) leaves no trace: a later wake still ends the
// next wait.
TEST(WakeSignal, AGivenUpWaitDoesntSwallowTheNextWake) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  WakeSignal wake;
  bool woken = false;
  auto body = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(5));
    auto race = wake.wait() || timer.async_wait(asio::use_awaitable);
    co_await std::move(race);
    wake.notify();
    co_await wake.wait();
    woken = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace envelark::net

namespace envelark::net {
namespace {

// A wake given from another thread just as the wait begins must end that wait, not be lost
// between the check for a pending wake and the suspension.
TEST(WakeSignal, AWakeFromAnotherThreadAsTheWaitBeginsIsNeverLost) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  WakeSignal wake;
  std::atomic<bool> armed{false};
  std::atomic<bool> finished{false};
  int rounds = 0;
  int lost = 0;
  // Each wake comes a little later than the one before, so that some land inside the wait's start.
  std::thread waker([&] {
    for (unsigned delay = 0; !finished;) {
      if (!armed.exchange(false)) continue;
      for (volatile unsigned spin = 0; spin < delay;) spin = spin + 1;
      delay = (delay + 7) % 20000;
      wake.notify();
    }
  });
  auto body = [&]() -> asio::awaitable<void> {
    for (; rounds < 10000 && lost == 0; ++rounds) {
      asio::steady_timer timer(io, std::chrono::seconds(2));
      armed = true;
      auto raced = co_await (wake.wait() || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) ++lost;
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  finished = true;
  waker.join();
  EXPECT_EQ(lost, 0) << "after " << rounds << " rounds";
}

// A wait with a deadline: a wake ends it early (true), the deadline ends it without one (false),
// and a wake pending from before ends it at once.
TEST(WakeSignal, AWaitWithADeadlineEndsAtTheFirstOfTheTwo) {
  using namespace std::chrono_literals;
  asio::io_context io;
  WakeSignal wake;
  std::vector<bool> woken;
  std::vector<std::chrono::steady_clock::duration> took;
  auto body = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      const auto began = std::chrono::steady_clock::now();
      const std::chrono::milliseconds limit = round == 1 ? 50ms : 30s;
      auto wait = wake.wait_for(limit);
      woken.push_back(co_await std::move(wait));
      took.push_back(std::chrono::steady_clock::now() - began);
      if (round == 1) wake.notify();  // pending for the third round
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  asio::steady_timer later(io, 20ms);
  later.async_wait([&](std::error_code) { wake.notify(); });
  io.run();
  EXPECT_EQ(woken, (std::vector<bool>{true, false, true}));
  ASSERT_EQ(took.size(), 3u);
  EXPECT_LT(took[0], 10s);
  EXPECT_GE(took[1], 50ms);
  EXPECT_LT(took[2], 10s);
}

}  // namespace
}  // namespace envelark::net

// The wake-up signal's one pending wake.
#include "net/wake.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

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

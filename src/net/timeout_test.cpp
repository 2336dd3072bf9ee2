// The time limit around a wait and work run on a strand: answers, cancellation, many threads.
#include "net/timeout.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "net/test_support.h"

namespace envelark::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Marks the operation finished when its frame goes, however it ends.
struct FinishedMark {
  std::shared_ptr<std::atomic<bool>> finished;
  ~FinishedMark() { *finished = true; }
};

// Waits until `until`, then gives 1 or throws.
asio::awaitable<int> wait_until(Clock::time_point until, bool fail,
                                std::shared_ptr<std::atomic<bool>> finished) {
  FinishedMark mark{std::move(finished)};
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  co_await timer.async_wait(asio::use_awaitable);
  if (fail) throw std::runtime_error("failed");
  co_return 1;
}

TEST(WithTimeout, AnswersAndFinishesTheOperationFromAnyCaller) {
  enum class Outcome { Value, None, Thrown };
  struct Case {
    Duration wait;
    bool fail;
    Outcome expected;
  } cases[] = {
      {0ms, false, Outcome::Value},
      {5ms, true, Outcome::Thrown},
      {10s, false, Outcome::None},
  };
  for (const bool on_strand : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "strand " << on_strand << ", wait "
                                      << std::chrono::nanoseconds(c.wait).count() << " ns");
      asio::io_context io;
      auto finished = std::make_shared<std::atomic<bool>>(false);
      std::optional<Outcome> outcome;
      bool finished_on_return = false;
      auto run = [&]() -> asio::awaitable<void> {
        try {
          auto got =
              co_await with_timeout(wait_until(Clock::now() + c.wait, c.fail, finished), 50ms);
          outcome = got ? Outcome::Value : Outcome::None;
        } catch (const std::runtime_error&) {
          outcome = Outcome::Thrown;
        }
        finished_on_return = *finished;
      };
      if (on_strand) {
        asio::co_spawn(asio::make_strand(asio::any_io_executor(io.get_executor())), run(),
                       asio::detached);
      } else {
        asio::co_spawn(io, run(), asio::detached);
      }
      io.run();
      EXPECT_EQ(outcome, c.expected);
      EXPECT_TRUE(finished_on_return);
    }
  }
}

// An operation that answers a cancellation with what it has so far, a moment after its limit's
// timer was cancelled too: the caller who gave up gets that answer, not nothing.
TEST(WithTimeout, ACallerGivingUpGetsTheOperationsOwnAnswer) {
  auto partial = []() -> asio::awaitable<int> {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return ec ? 7 : 1;
  };
  asio::io_context io;
  asio::cancellation_signal give_up;
  std::optional<int> outcome;
  auto run = [&]() -> asio::awaitable<void> { outcome = co_await with_timeout(partial(), 10s); };
  asio::co_spawn(io, run(), asio::bind_cancellation_slot(give_up.slot(), asio::detached));
  asio::post(io, [&] { give_up.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(outcome, 7);
}

// Ends a moment after it starts with `got`, whatever cancel comes meanwhile (its wait takes
// none): a read the system had finished already when its limit's cancel came, as when a read and
// its timer end in the same turn.
template <class T>
asio::awaitable<T> ends_past_cancel(T got) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  co_await timer.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return got;
}

// What with_timeout gives for it under a limit that has passed when it starts.
template <class T>
std::optional<T> past_its_limit(T got) {
  asio::io_context io;
  std::optional<T> outcome;
  bool done = false;
  auto run = [&]() -> asio::awaitable<void> {
    outcome = co_await with_timeout(ends_past_cancel(std::move(got)), Duration::zero());
    done = true;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_TRUE(done);
  return outcome;
}

// Bytes a read took from the stream reach the caller even when its limit ended first. A read the
// cancel did stop is the limit, and so is any other answer after the cancel: it can't tell what
// the operation got from its answer to the cancel.
TEST(WithTimeout, AReadEndingPastItsLimitKeepsWhatItGot) {
  using Read = std::tuple<std::error_code, std::size_t>;
  const std::pair<Read, std::optional<Read>> cases[] = {
      {{std::error_code(), 5}, Read{std::error_code(), 5}},
      {{asio::error::operation_aborted, 0}, std::nullopt},
  };
  for (const auto& [got, expected] : cases) {
    SCOPED_TRACE(std::get<0>(got).message());
    EXPECT_EQ(past_its_limit(got), expected);
  }
  EXPECT_EQ(past_its_limit(1), std::nullopt);
}

// The operation's own wait and its limit are both over as they start, on a runtime of four
// threads, so that the completion of the one and the cancellation of the other meet from two
// threads.
TEST(WithTimeout, AnOperationAndItsLimitEndingTogetherOnManyThreads) {
  constexpr int kCalls = 5000;
  asio::io_context io;
  std::atomic<int> answered = 0;
  std::atomic<int> unfinished = 0;
  auto call = [&]() -> asio::awaitable<void> {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    (void)co_await with_timeout(wait_until(Clock::now(), false, finished), Duration::zero());
    if (!*finished) ++unfinished;
    ++answered;
  };
  for (int i = 0; i < kCalls; ++i) asio::co_spawn(io, call(), asio::detached);
  ASSERT_TRUE(run_on_threads(io, 4, 20s));
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(unfinished, 0);
}

// A body on a strand of its own, given up from its caller's strand: the cancellation crosses over
// and ends the body's wait, which would otherwise hold the runtime for ten seconds.
TEST(RunOnStrand, PassesTheCallersCancellationToTheBody) {
  constexpr int kCalls = 200;
  asio::io_context io;
  std::atomic<int> given_up = 0;
  std::atomic<int> unfinished = 0;
  auto call = [&]() -> asio::awaitable<void> {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto elsewhere = asio::make_strand(asio::any_io_executor(io.get_executor()));
    auto body = run_on_strand(elsewhere, wait_until(Clock::now() + 10s, false, finished));
    if (!co_await with_timeout(std::move(body), 1ms)) ++given_up;
    if (!*finished) ++unfinished;
  };
  for (int i = 0; i < kCalls; ++i) asio::co_spawn(io, call(), asio::detached);
  const auto start = Clock::now();
  ASSERT_TRUE(run_on_threads(io, 4, 20s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(given_up, kCalls);
  EXPECT_EQ(unfinished, 0);
}

}  // namespace
}  // namespace envelark::net

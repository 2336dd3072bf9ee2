// Bounding one asynchronous wait in time.
#pragma once
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "net/strand.h"

namespace envelark::net {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {

// The race itself. The group cancels the loser from the winner's completion, so both must
// complete on one strand: the executor this runs on.
template <class T>
asio::awaitable<std::optional<T>> race_with_timer(asio::awaitable<T> operation, Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The timer ends first with an error only when the caller gave up: the operation's own outcome
  // then stands, so that nothing it already got (bytes read, say) is dropped.
  if (order[0] != 0 && !timer_error) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace detail

// The operation's result, or none when the limit passed first; the operation is then cancelled
// and has finished by the time this returns. Exceptions of the operation pass through. A
// cancellation of the caller cancels the operation and gives its outcome, whatever it is. The
// operation runs on the caller's strand, or on a new one when the caller is on none.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> operation, Duration limit) {
  auto strand = serial_executor(co_await asio::this_coro::executor);
  co_return co_await run_on_strand(strand, detail::race_with_timer(std::move(operation), limit));
}

}  // namespace envelark::net

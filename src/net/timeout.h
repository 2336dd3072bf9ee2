// Bounding one asynchronous wait in time.
#pragma once
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>

#include "net/strand.h"

namespace envelark::net {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {

// Whether what an operation gave after its limit's cancel is what it got rather than its answer
// to the cancel. Only a read's result tells: the system may have finished the read (and taken its
// bytes from the stream) before the cancel could stop it, and then it comes without
// operation_aborted. Any other outcome after the limit is taken as the cancel's.
template <class T>
bool outlived_cancel(const T&) {
  return false;
}
inline bool outlived_cancel(const std::tuple<std::error_code, std::size_t>& read) {
  return std::get<0>(read) != asio::error::operation_aborted;
}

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
  // then stands, so that nothing it already got (bytes read, say) is dropped. A limit that passed
  // first stands unless the operation got something all the same: a read that ends in the
  // limit's turn is reported after it.
  const bool limit_passed = order[0] != 0 && !timer_error;
  if (limit_passed && (error || !outlived_cancel(value))) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace detail

// The operation's result, or none when the limit passed first; the operation is then cancelled
// and has finished by the time this returns. A read's bytes are never dropped: one that the
// system finished as the limit passed gives them. Exceptions of the operation pass through. A
// cancellation of the caller cancels the operation and gives its outcome, whatever it is. The
// operation runs on the caller's strand, or on a new one when the caller is on none.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> operation, Duration limit) {
  auto strand = serial_executor(co_await asio::this_coro::executor);
  co_return co_await run_on_strand(strand, detail::race_with_timer(std::move(operation), limit));
}

}  // namespace envelark::net

// Running a coroutine on a strand of its own, awaited from a caller on any executor.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <typeinfo>

namespace envelark::net {

// The runtime is one io_context run by several threads. Asio's cancellation slots are not
// thread-safe: a signal must be emitted on the executor where the operation it cancels completes.
// Work that several completions and cancellations meet on (a connection, a race against a timer)
// therefore runs on a strand.
using Strand = asio::strand<asio::any_io_executor>;

// The executor itself when it is already a strand made this way, else a new strand on it.
inline asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  // By type: this Asio's target<T>() casts without checking what the executor holds.
  if (executor.target_type() == typeid(Strand)) return executor;
  return asio::make_strand(executor);
}

// A strand of its own on the executor's context: beside `executor` when that is a strand, not
// inside it, so that it is not held up by whatever else runs there.
inline Strand new_strand(const asio::any_io_executor& executor) {
  if (executor.target_type() == typeid(Strand)) {
    return asio::make_strand(executor.target<Strand>()->get_inner_executor());
  }
  return asio::make_strand(executor);
}

// Runs `body` on `strand` (which must be serial) and resumes the caller on its own executor with
// the result or the exception. A cancellation of the caller is passed on to the body through the
// strand, so that it reaches the body's waits on the strand's thread of the moment. The body has
// finished by the time this returns. T must be default-constructible.
template <class T>
asio::awaitable<T> run_on_strand(asio::any_io_executor strand, asio::awaitable<T> body) {
  // Shared with any cancellation still on its way to the strand when the body ends.
  auto forward = std::make_shared<asio::cancellation_signal>();
  auto initiation = [strand, forward](auto handler, asio::awaitable<T> body) {
    // Installed before the body can start: once it runs on the strand, it may finish and resume
    // the caller (who clears this slot) on another thread at any moment.
    if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
      slot.assign([strand, forward](asio::cancellation_type type) {
        asio::dispatch(strand, [forward, type] { forward->emit(type); });
      });
    }
    // The handler keeps its executor: the caller resumes where it was.
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(forward->slot(), std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, T)>(
      initiation, asio::use_awaitable, std::move(body));
}

}  // namespace envelark::net

// The blocking pool: threads for work that would stall the runtime (name look-ups, files).
#pragma once
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace envelark::net {

// The process's one blocking pool, started on first use.
asio::thread_pool& blocking_pool();

namespace detail {

// A caller's wait that a pool job still holds: given up when the caller's context shuts down, so
// that a job ending later never touches a context that is gone.
struct HeldWait {
  virtual ~HeldWait() = default;
  virtual void abandon() = 0;
};

struct HeldWaits;

// The waits held for `context`; forget the wait once its job has ended.
std::shared_ptr<HeldWaits> hold_wait(asio::execution_context& context,
                                     const std::shared_ptr<HeldWait>& wait);
void forget_wait(HeldWaits& waits, const HeldWait* wait);

}  // namespace detail

// Runs `work` on the blocking pool and resumes on the caller's executor with its result.
// Cancelling the wait resumes the caller at once with system_error(operation_aborted); the work
// still runs to its end on the pool and its result is dropped, so it must own what it uses.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  auto initiation = [](auto handler, F work) {
    using Handler = decltype(handler);
    struct Pending final : detail::HeldWait {
      std::mutex m;
      std::optional<Handler> handler;
      decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                            asio::execution::outstanding_work.tracked)) work_guard;
      std::shared_ptr<detail::HeldWaits> held;
      // The context shuts down: the caller's frame goes with it, here, while it is still valid.
      void abandon() override {
        std::optional<Handler> dropped;
        std::lock_guard guard(m);
        if (handler) dropped.emplace(std::move(*handler));
        handler.reset();
        work_guard = {};
      }
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<Pending>();
    pending->work_guard = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
    pending->handler.emplace(std::move(handler));
    pending->held =
        detail::hold_wait(asio::query(asio::get_associated_executor(*pending->handler),
                                      asio::execution::context_as<asio::execution_context&>),
                          pending);
    auto finish = [pending](std::error_code ec, std::optional<R> value) {
      {
        // Under the lock throughout, so that a shut-down of the caller's context waits for the
        // hand-over to end and afterwards finds nothing to give up.
        std::lock_guard guard(pending->m);
        if (pending->handler) {
          // Every other copy of the caller's executor goes before the work guard does: once the
          // guard lets go, the caller's context may end, and a copy dropped after that would
          // touch what it freed.
          {
            auto executor = asio::get_associated_executor(*pending->handler);
            asio::post(executor, [handler = std::move(*pending->handler), ec,
                                  value = std::move(value)]() mutable {
              std::move(handler)(ec, std::move(value));
            });
          }
          pending->handler.reset();
          pending->work_guard = {};
        }
      }
      detail::forget_wait(*pending->held, pending.get());
    };
    if (slot.is_connected()) {
      slot.assign([finish](asio::cancellation_type) {
        finish(asio::error::operation_aborted, std::nullopt);
      });
    }
    asio::post(blocking_pool(), [work = std::move(work), finish]() mutable {
      finish({}, std::optional<R>(work()));
    });
  };
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                              void(std::error_code, std::optional<R>)>(
      std::move(initiation), asio::use_awaitable, std::move(work));
  co_return std::move(*result);
}

// The same for work that may throw: its exception is thrown again on the caller's side instead
// of escaping into the pool.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking_rethrowing(F work) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto guarded = [work = std::move(work)]() mutable -> std::exception_ptr {
      try {
        work();
        return nullptr;
      } catch (...) {
        return std::current_exception();
      }
    };
    auto run = run_blocking(std::move(guarded));
    if (std::exception_ptr failure = co_await std::move(run)) std::rethrow_exception(failure);
  } else {
    using Outcome = std::pair<std::optional<R>, std::exception_ptr>;
    auto guarded = [work = std::move(work)]() mutable -> Outcome {
      try {
        return {std::optional<R>(work()), nullptr};
      } catch (...) {
        return {std::nullopt, std::current_exception()};
      }
    };
    auto run = run_blocking(std::move(guarded));
    Outcome outcome = co_await std::move(run);
    if (outcome.second) std::rethrow_exception(outcome.second);
    co_return std::move(*outcome.first);
  }
}

}  // namespace envelark::net

// The blocking pool: threads for work that would stall the runtime (name look-ups, files).
#pragma once
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

namespace envelark::net {

// The process's one blocking pool, started on first use.
asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes on the caller's executor with its result.
// Cancelling the wait resumes the caller at once with system_error(operation_aborted); the work
// still runs to its end on the pool and its result is dropped, so it must own what it uses.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  auto initiation = [](auto handler, F work) {
    using Handler = decltype(handler);
    struct Pending {
      std::mutex m;
      std::optional<Handler> handler;
      decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                            asio::execution::outstanding_work.tracked)) work_guard;
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<Pending>();
    pending->work_guard = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
    pending->handler.emplace(std::move(handler));
    auto finish = [pending](std::error_code ec, std::optional<R> value) {
      std::optional<Handler> handler;
      {
        std::lock_guard guard(pending->m);
        if (pending->handler) {
          handler.emplace(std::move(*pending->handler));
          pending->handler.reset();
        }
      }
      if (!handler) return;
      {
        // Every other copy of the caller's executor goes before the work guard does: once the
        // guard lets go, the caller's context may end, and a copy dropped after that would
        // touch what it freed.
        auto executor = asio::get_associated_executor(*handler);
        asio::post(executor,
                   [handler = std::move(*handler), ec, value = std::move(value)]() mutable {
                     std::move(handler)(ec, std::move(value));
                   });
        handler.reset();
      }
      std::lock_guard guard(pending->m);
      pending->work_guard = {};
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

}  // namespace envelark::net

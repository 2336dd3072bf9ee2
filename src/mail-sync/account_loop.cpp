// The account loop.
#include "mail-sync/account_loop.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "mail-store/queue.h"
#include "mail-sync/maintenance.h"
#include "mail-sync/sync_steps.h"

namespace envelark::sync {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Waits until `at`; a cancelled wait simply ends.
asio::awaitable<void> wait_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  std::error_code ignored;
  // The abort error of a cancelled wait lands in `ignored` instead of being thrown, so a timer
  // that loses the loop's `||` ends without an exception.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

SyncStatus status(SyncStatus::Kind kind) { return SyncStatus{kind, {}}; }

}  // namespace

asio::awaitable<void> sleep_for(Clock::duration delay) {
  auto sleep = wait_until(Clock::now() + delay);
  co_await std::move(sleep);
}

asio::awaitable<void> sleep_until_unix_time(std::optional<std::int64_t> unix_seconds) {
  if (!unix_seconds) {
    // This point is out of reach in practice, so the wait ends by cancellation and leaves the
    // loop's `||` to its other branches.
    auto forever = wait_until(Clock::time_point::max());
    co_await std::move(forever);
    co_return;
  }
  const auto now = static_cast<std::int64_t>(now_unix_seconds());
  // A time already past waits 0 rather than a negative span: at 1000, a due time of 940 gives 0 s
  // and one of 1060 gives 60 s.
  const std::int64_t wait = *unix_seconds > now ? *unix_seconds - now : 0;
  auto sleep = sleep_for(std::chrono::seconds(wait));
  co_await std::move(sleep);
}

// The outer none means the read failed; a value that holds none means the store answered that
// there is no position. Callers that compare two results see these as different.
std::optional<std::optional<store::FirstSyncPosition>> first_sync_progress(SyncContext& context) {
  try {
    auto writer = context.host.writer->lock();
    return store::get_first_sync_position(*writer, context.account_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<SyncResult<void>> sync_account_loop(SyncContext& context, bool& connected,
                                                    Clock::duration period) {
  record_sync_status(context.host, context.account_id, status(SyncStatus::Kind::Syncing));
  // Up to date once the mail is in: a slow submission server may hold the round's sends longer.
  const std::function<void()> mail_in = [&context] {
    record_sync_status(context.host, context.account_id, status(SyncStatus::Kind::UpToDate));
  };
  auto first = sync_round(context, mail_in);
  if (auto done = co_await std::move(first); !done) co_return done;
  // Set only past the failure exit above, so the caller can tell a connection that never completed
  // a round from one that did.
  connected = true;

  auto recleaning = recleaning_pass(context);
  auto recleaned = co_await std::move(recleaning);
  // The pass yields a bool and the loop yields nothing, so the error has to be moved into a result
  // of the other type.
  if (!recleaned) co_return std::unexpected(std::move(recleaned.error()));
  if (*recleaned) {
    // The pass just finished: a round now brings what it fetched up to date.
    auto extra = sync_round(context);
    if (auto done = co_await std::move(extra); !done) co_return done;
  }
  auto recheck = link_recheck_pass(context);
  if (auto checked = co_await std::move(recheck); !checked) co_return checked;

  auto start_watch = context.provider.watch();
  auto watch = co_await std::move(start_watch);
  if (!watch) co_return std::unexpected(std::move(watch.error()));

  // Ticks missed while a round ran fire at the next wait, one per period.
  Clock::time_point next_tick = Clock::now() + period;
  for (;;) {
    // Asked anew before each wait, as a round may have changed the queue. The inner scope releases
    // the writer before the coroutine suspends; otherwise it would stay locked for the whole wait.
    std::optional<std::int64_t> due;
    {
      auto writer = context.host.writer->lock();
      due = store::next_op_due(*writer, context.account_id);
    }
    // The first branch to finish cancels the others, and the index follows the operands: 0 watch,
    // 1 tick, 2 wake-up, 3 due operation. The last two need no handling of their own and go
    // straight to the round.
    auto wait = (*watch)->next() || wait_until(next_tick) || context.wake->wait() ||
                sleep_until_unix_time(due);
    auto woken = co_await std::move(wait);
    if (woken.index() == 0) {
      auto& item = std::get<0>(woken);
      if (!item) co_return SyncResult<void>{};  // the watch ended: the task starts over at once
      if (!*item) co_return std::move(*item);
    } else if (woken.index() == 1) {
      // Advanced from the planned tick, not from the present time. With 900 s periods, if the
      // round of the 900 s tick lasts until 2800 s, the ticks of 1800 and 2700 fire one after the
      // other and the next is at 3600. Other wake-ups leave the tick where it was.
      next_tick += period;
    }
    auto round = sync_round(context);
    if (auto done = co_await std::move(round); !done) co_return done;
    record_sync_status(context.host, context.account_id, status(SyncStatus::Kind::UpToDate));
  }
}

}  // namespace envelark::sync

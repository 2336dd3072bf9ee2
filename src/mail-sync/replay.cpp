// The replay of queued operations.
#include "mail-sync/replay.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mail-store/ingest.h"
#include "mail-store/queue.h"
#include "mail-sync/account_loop.h"
#include "mail-sync/failed_send.h"

namespace envelark::sync {

namespace {

std::int64_t now_seconds() { return static_cast<std::int64_t>(now_unix_seconds()); }

// Puts the server's view of the messages a refused op named back into the store, which already
// shows the refused change.
asio::awaitable<SyncResult<void>> undo_refused(SyncContext& context,
                                               std::vector<std::string> messages) {
  auto folders = co_await sync_folder_list(context);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  if (!messages.empty()) {
    auto store = fetch_into_store(context, *folders, std::move(messages));
    if (auto stored = co_await std::move(store); !stored) {
      co_return std::unexpected(std::move(stored.error()));
    }
  }
  announce_mail_changed(context.host, context.account_id);
  co_return SyncResult<void>{};
}

// Whatever a try was left with when it ended by an exception: counted as a failed try (so it
// can no longer be withdrawn as never tried) and due again after its back-off.
void delay_after_exception(SyncContext& context, const store::DueOp& due) noexcept {
  try {
    auto writer = context.host.writer->lock();
    store::delay_op(*writer, due.id, now_seconds() + op_back_off(due.attempts));
  } catch (...) {
    // The store failed as well; the next start of the account's task clears the mark.
  }
}

// Starts a try of the op unless an undo asked for it is still to be decided; then the writer is
// let go for the undo and the op looked at again after it. False: the op is gone or not due.
asio::awaitable<bool> begin_try_after_undo(SyncContext& context, std::int64_t op_id) {
  for (;;) {
    {
      auto writer = context.host.writer->lock();
      if (!context.host.withdrawals_asked.lock()->contains(op_id))
        co_return store::begin_op_try(*writer, op_id, now_seconds());
    }
    auto pause = sleep_for(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
}

}  // namespace

std::int64_t op_back_off(std::int64_t attempts) {
  const std::int64_t doublings = std::clamp<std::int64_t>(attempts, 0, 10);
  return std::min<std::int64_t>(std::int64_t{15} << doublings, 900);
}

asio::awaitable<SyncResult<void>> replay_pending_ops(SyncContext& context, std::size_t* tried,
                                                     QueuedOps kinds) {
  std::vector<store::DueOp> due;
  {
    auto writer = context.host.writer->lock();
    due = store::due_ops(*writer, context.account_id, now_seconds());
  }
  for (auto at = due.begin(); at != due.end(); ++at) {
    store::DueOp& op = *at;
    const bool is_send = std::holds_alternative<store::Send>(op.op);
    if (kinds != QueuedOps::All && is_send != (kinds == QueuedOps::Sends)) continue;
    // Marked under the writer before the server hears of it, so that a cancel racing this try
    // fails rather than answer "withdrawn" for mail that is going out. An op withdrawn since it
    // was read is simply gone.
    auto begin = begin_try_after_undo(context, op.id);
    if (!co_await std::move(begin)) continue;
    if (tried) ++*tried;
    SyncResult<void> outcome;
    try {
      auto apply = context.provider.apply_op(op.op);
      outcome = co_await std::move(apply);
    } catch (...) {
      delay_after_exception(context, op);
      throw;
    }
    // Whatever the outcome, what moved on the server is renamed now: a failure after some moves
    // (or a later op's) must not leave them waiting for the next success, and the ops still to
    // come in this pass must name the messages as the server now does.
    if (const auto moved = context.provider.take_moved_ids(); !moved.empty()) {
      {
        auto writer = context.host.writer->lock();
        store::rename_remote_ids(*writer, context.account_id, moved);
      }
      // This op too: a refusal is undone by fetching its messages again.
      for (auto named = at; named != due.end(); ++named) store::follow_renames(named->op, moved);
    }
    if (outcome) {
      auto writer = context.host.writer->lock();
      store::delete_op(*writer, op.id);
      continue;
    }
    const SyncError& error = outcome.error();
    switch (error.kind()) {
      case SyncError::Kind::Refused: {
        if (const auto* send = std::get_if<store::Send>(&op.op)) {
          // The draft first, in the same transaction as the deletion: the message is never
          // lost, whatever fails afterwards.
          try {
            auto writer = context.host.writer->lock();
            keep_refused_send(*writer, context.account_id, op.id, send->mail);
          } catch (...) {
            delay_after_exception(context, op);
            throw;
          }
          // Told before the undo, which can fail: the draft exists either way.
          tell_refused_send(context.host, context.account_id, send->mail.subject, error.text());
          auto undo = undo_refused(context, std::vector<std::string>{});
          if (auto undone = co_await std::move(undo); !undone) co_return undone;
          break;
        }
        {
          auto writer = context.host.writer->lock();
          store::delete_op(*writer, op.id);
        }
        auto undo = undo_refused(context, *store::mail_op_messages(op.op));
        if (auto undone = co_await std::move(undo); !undone) co_return undone;
        emit_mail_notice(context.host,
                         fmt::format("That didn't work, so it's been undone. {}", error.text()));
        break;
      }
      case SyncError::Kind::NeedsSignIn: {
        // Nothing counted: after the next sign-in this op is tried first again.
        auto writer = context.host.writer->lock();
        store::end_op_try(*writer, op.id);
        co_return std::unexpected(error);
      }
      case SyncError::Kind::Reset:
      case SyncError::Kind::Other: {
        // Every later op waits for the next pass too, so none overtakes this one.
        {
          auto writer = context.host.writer->lock();
          store::delay_op(*writer, op.id, now_seconds() + op_back_off(op.attempts),
                          error.display_text());
        }
        // From then on the list of unsent mail shows the send with why it hasn't gone.
        if (is_send && op.attempts + 1 >= store::kSendTriesBeforeTelling) {
          announce_mail_changed(context.host, context.account_id);
        }
        co_return SyncResult<void>{};
      }
    }
  }
  co_return SyncResult<void>{};
}

}  // namespace envelark::sync

// The replay of queued operations.
#include "mail-sync/replay.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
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

std::vector<store::DueOp> ops_due_now(SyncContext& context) {
  auto writer = context.host.writer->lock();
  return store::due_ops(*writer, context.account_id, now_seconds());
}

bool among(const store::DueOp& op, QueuedOps kinds) {
  const bool is_send = std::holds_alternative<store::Send>(op.op);
  return kinds == QueuedOps::All || is_send == (kinds == QueuedOps::Sends);
}

// The op sent to the server; a try that ends by an exception still counts as a try.
asio::awaitable<SyncResult<void>> apply_due_op(SyncContext& context, const store::DueOp& op) {
  SyncResult<void> outcome;
  try {
    auto apply = context.provider.apply_op(op.op);
    outcome = co_await std::move(apply);
  } catch (...) {
    delay_after_exception(context, op);
    throw;
  }
  co_return outcome;
}

// Whatever the outcome, what moved on the server is renamed now: a failure after some moves
// (or a later op's) must not leave them waiting for the next success, and the ops still to
// come in this pass must name the messages as the server now does.
void follow_moves(SyncContext& context, std::vector<store::DueOp>::iterator from,
                  std::vector<store::DueOp>::iterator end) {
  const auto moved = context.provider.take_moved_ids();
  if (moved.empty()) return;
  {
    auto writer = context.host.writer->lock();
    store::rename_remote_ids(*writer, context.account_id, moved);
  }
  // The op just tried too: a refusal is undone by fetching its messages again.
  for (auto named = from; named != end; ++named) store::follow_renames(named->op, moved);
}

void delete_done_op(SyncContext& context, std::int64_t op_id) {
  auto writer = context.host.writer->lock();
  store::delete_op(*writer, op_id);
}

// A refused send becomes a draft again, and its sender is told why.
asio::awaitable<SyncResult<void>> refused_send_to_drafts(SyncContext& context,
                                                         const store::DueOp& op,
                                                         const store::Send& send,
                                                         const SyncError& error) {
  // The draft first, in the same transaction as the deletion: the message is never lost,
  // whatever fails afterwards.
  try {
    auto writer = context.host.writer->lock();
    keep_refused_send(*writer, context.account_id, op.id, send.mail);
  } catch (...) {
    delay_after_exception(context, op);
    throw;
  }
  // Told before the undo, which can fail: the draft exists either way.
  tell_refused_send(context.host, context.account_id, send.mail.subject, error.text());
  auto undo = undo_refused(context, std::vector<std::string>{});
  co_return co_await std::move(undo);
}

// A refused change to messages is dropped and the store shown the server's view again.
asio::awaitable<SyncResult<void>> undo_refused_change(SyncContext& context, const store::DueOp& op,
                                                      const SyncError& error) {
  delete_done_op(context, op.id);
  auto undo = undo_refused(context, *store::mail_op_messages(op.op));
  if (auto undone = co_await std::move(undo); !undone) co_return undone;
  emit_mail_notice(context.host,
                   fmt::format("That didn't work, so it's been undone. {}", error.text()));
  co_return SyncResult<void>{};
}

// Every later op waits for the next pass too, so none overtakes this one.
void put_off(SyncContext& context, const store::DueOp& op, const SyncError& error) {
  {
    auto writer = context.host.writer->lock();
    store::delay_op(*writer, op.id, now_seconds() + op_back_off(op.attempts), error.display_text());
  }
  // From then on the list of unsent mail shows the send with why it hasn't gone.
  const bool is_send = std::holds_alternative<store::Send>(op.op);
  if (is_send && op.attempts + 1 >= store::kSendTriesBeforeTelling) {
    announce_mail_changed(context.host, context.account_id);
  }
}

// What a failed try leaves: the pass's result when it ends the pass, none when the pass goes on
// with the next op.
asio::awaitable<std::optional<SyncResult<void>>> settle_failed_try(SyncContext& context,
                                                                   const store::DueOp& op,
                                                                   const SyncError& error) {
  if (error.is_final()) {
    SyncResult<void> undone;
    if (const auto* send = std::get_if<store::Send>(&op.op)) {
      auto drafts = refused_send_to_drafts(context, op, *send, error);
      undone = co_await std::move(drafts);
    } else {
      auto undo = undo_refused_change(context, op, error);
      undone = co_await std::move(undo);
    }
    if (!undone) co_return undone;
    co_return std::nullopt;
  }
  if (error.code() == FailureCode::SignInNeeded) {
    // Nothing counted: after the next sign-in this op is tried first again.
    auto writer = context.host.writer->lock();
    store::end_op_try(*writer, op.id);
    co_return SyncResult<void>(std::unexpected(error));
  }
  put_off(context, op, error);
  co_return SyncResult<void>{};
}

}  // namespace

std::int64_t op_back_off(std::int64_t attempts) {
  const std::int64_t doublings = std::clamp<std::int64_t>(attempts, 0, 10);
  return std::min<std::int64_t>(std::int64_t{15} << doublings, 900);
}

asio::awaitable<SyncResult<void>> replay_pending_ops(SyncContext& context, std::size_t* tried,
                                                     QueuedOps kinds) {
  std::vector<store::DueOp> due = ops_due_now(context);
  for (auto at = due.begin(); at != due.end(); ++at) {
    if (!among(*at, kinds)) continue;
    // Marked under the writer before the server hears of it, so that a cancel racing this try
    // fails rather than answer "withdrawn" for mail that is going out. An op withdrawn since it
    // was read is simply gone.
    auto begin = begin_try_after_undo(context, at->id);
    if (!co_await std::move(begin)) continue;
    if (tried) ++*tried;
    auto apply = apply_due_op(context, *at);
    const SyncResult<void> outcome = co_await std::move(apply);
    follow_moves(context, at, due.end());
    if (outcome) {
      delete_done_op(context, at->id);
      continue;
    }
    auto settle = settle_failed_try(context, *at, outcome.error());
    std::optional<SyncResult<void>> pass_end = co_await std::move(settle);
    if (pass_end) co_return std::move(*pass_end);
  }
  co_return SyncResult<void>{};
}

}  // namespace envelark::sync

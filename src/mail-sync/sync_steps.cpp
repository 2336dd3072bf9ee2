// Change sync, first sync and the sync round.
#include "mail-sync/sync_steps.h"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <exception>
#include <tuple>

#include "mail-safety/links.h"
#include "mail-safety/sanitise.h"
#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/safety.h"
#include "mail-store/settings.h"
#include "mail-sync/maintenance.h"
#include "mail-sync/replay.h"

namespace envelark::sync {

namespace {

using namespace asio::experimental::awaitable_operators;

// The newest references, up to the first that is already stored, fetched now so that mail that
// arrived during a long first sync shows up before the walk is over.
asio::awaitable<SyncResult<void>> catch_up_newest(SyncContext& context, const FolderIds& folders) {
  auto list = context.provider.list_message_refs(std::nullopt, kCatchUpSize);
  auto newest = co_await std::move(list);
  if (!newest) co_return std::unexpected(std::move(newest.error()));
  std::vector<std::string> missing;
  for (std::string& reference : *newest) {
    bool stored = false;
    {
      auto writer = context.host.writer->lock();
      stored = store::message_id_by_remote(*writer, context.account_id, reference).has_value();
    }
    if (stored) break;
    missing.push_back(std::move(reference));
  }
  if (missing.empty()) co_return SyncResult<void>{};
  auto store = fetch_into_store(context, folders, std::move(missing));
  if (auto stored = co_await std::move(store); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  announce_mail_changed(context.host, context.account_id);
  co_return SyncResult<void>{};
}

// One batch of the walk: its references, then their records, fetched and converted.
struct WalkBatch {
  std::vector<std::string> refs;
  std::vector<store::IncomingMessage> records;
};

// A batch made ready for the store: its write, not yet run.
struct ReadyBatch {
  std::vector<std::string> refs;
  IngestWrite write;
};

asio::awaitable<SyncResult<WalkBatch>> list_and_fetch(SyncContext& context,
                                                      std::optional<std::string> after) {
  auto list = context.provider.list_message_refs(std::move(after), kFirstSyncBatch);
  auto refs = co_await std::move(list);
  if (!refs) co_return std::unexpected(std::move(refs.error()));
  WalkBatch batch{std::move(*refs), {}};
  if (batch.refs.empty()) co_return batch;
  auto fetch = context.provider.fetch_messages(batch.refs);
  auto records = co_await std::move(fetch);
  if (!records) co_return std::unexpected(std::move(records.error()));
  batch.records = std::move(*records);
  co_return batch;
}

asio::awaitable<ReadyBatch> make_ready(SyncContext& context, FolderIds folders, WalkBatch batch) {
  ReadyBatch ready{std::move(batch.refs), {}};
  if (ready.refs.empty()) co_return ready;
  auto prepare = prepare_records(context, folders, std::move(batch.records));
  ready.write = co_await std::move(prepare);
  co_return ready;
}

// The steps of the walk that run side by side, each of which may have nothing to do.
asio::awaitable<std::optional<LaterAssessment>> store_walk_batch(IngestWrite write) {
  auto stored = write_records(std::move(write));
  co_return co_await std::move(stored);
}

asio::awaitable<bool> work_on_assessment(std::optional<LaterAssessment> assessing) {
  if (!assessing) co_return false;
  auto work = run_assessment_step(std::move(assessing->work));
  co_await std::move(work);
  co_return true;
}

void save_position(SyncContext& context, const store::FirstSyncPosition& progress,
                   const std::optional<std::string>& complete) {
  auto writer = context.host.writer->lock();
  store::set_first_sync_position(*writer, context.account_id, progress.position, complete);
}

// All of an assessment left for later, step after step: at the walk's end or when it fails, so
// that no stored batch is left without its verdicts.
asio::awaitable<void> complete_assessment(std::optional<LaterAssessment> assessing) {
  if (!assessing) co_return;
  auto begin = run_assessment_step(std::move(assessing->begin));
  co_await std::move(begin);
  auto work = run_assessment_step(std::move(assessing->work));
  co_await std::move(work);
  auto finish = run_assessment_step(std::move(assessing->finish));
  co_await std::move(finish);
}

// Before the walk ends on a failure: the last stored batch completed, and kept as done.
asio::awaitable<void> stop_walk(SyncContext& context, const store::FirstSyncPosition& progress,
                                std::optional<LaterAssessment> assessing) {
  if (!assessing) co_return;
  auto complete = complete_assessment(std::move(assessing));
  co_await std::move(complete);
  save_position(context, progress, progress.after);
}

asio::awaitable<std::optional<ReadyBatch>> make_ready_ahead(SyncContext& context, FolderIds folders,
                                                            std::optional<WalkBatch> batch) {
  if (!batch) co_return std::nullopt;
  auto ready = make_ready(context, std::move(folders), std::move(*batch));
  co_return co_await std::move(ready);
}

asio::awaitable<std::optional<SyncResult<WalkBatch>>> fetch_ahead(
    SyncContext& context, std::optional<std::string> after) {
  if (!after) co_return std::nullopt;
  auto fetch = list_and_fetch(context, std::move(after));
  co_return co_await std::move(fetch);
}

// Of failures side by side, the first operand's; operators nested in one another nest them.
[[noreturn]] void rethrow_first(const asio::multiple_exceptions& failures) {
  std::exception_ptr first = failures.first_exception();
  try {
    std::rethrow_exception(first);
  } catch (const asio::multiple_exceptions& nested) {
    rethrow_first(nested);
  }
}

// The steps joined by `&&`, with only the first operand's failure thrown when several fail.
template <class Results>
asio::awaitable<Results> run_together(asio::awaitable<Results> steps) {
  try {
    co_return co_await std::move(steps);
  } catch (const asio::multiple_exceptions& failures) {
    rethrow_first(failures);
  }
}

bool is_full(const std::vector<std::string>& refs) { return refs.size() >= kFirstSyncBatch; }

// The walk itself: start (a mark of where the server stands now) or resume, then batches. While
// a full batch is stored, the one stored before it is assessed, the next one is made ready for
// the store and the one after it is listed, fetched and converted: the connection, the
// conversions and the assessment would otherwise stand idle for as long as the writing takes.
// Nothing of a batch is stored before its own turn, and a batch whose fetch failed fails the
// walk at its turn. The position kept for a resumption is past the batches whose verdicts are
// written, so progress and resumption are as if the batches ran one after the other.
asio::awaitable<SyncResult<void>> backfill_batches(SyncContext& context, const FolderIds& folders) {
  std::optional<store::FirstSyncPosition> progress;
  {
    auto writer = context.host.writer->lock();
    progress = store::get_first_sync_position(*writer, context.account_id);
  }
  if (!progress) {
    auto mark_call = context.provider.folder_mark();
    auto mark = co_await std::move(mark_call);
    if (!mark) co_return std::unexpected(std::move(mark.error()));
    progress = store::FirstSyncPosition{std::move(*mark), std::nullopt};
    auto writer = context.host.writer->lock();
    // Mail this first sync stores is cleaned and link-checked as of now: the maintenance
    // passes have nothing to do for it.
    store::write_setting(*writer, cleaned_with_key(context.account_id),
                         std::string(safety::kCleaningVersion));
    store::write_setting(*writer, links_checked_with_key(context.account_id),
                         std::string(safety::kLinkCheckVersion));
    store::set_first_sync_position(*writer, context.account_id, progress->position, std::nullopt);
  }
  std::uint64_t full_batches = 0;
  std::optional<SyncResult<ReadyBatch>> ready;  // the batch whose turn it is
  std::optional<SyncResult<WalkBatch>> ahead;   // the one after it, fetched
  std::optional<LaterAssessment> assessing;     // of the batch stored last, when left for later
  for (;;) {
    if (!ready) {
      // At the start, and after what was read ahead was dropped: the batch whose turn it is,
      // made ready while the one after it is fetched.
      if (!ahead) {
        auto fetch = list_and_fetch(context, progress->after);
        ahead = co_await std::move(fetch);
      }
      if (!*ahead) co_return std::unexpected(std::move(ahead->error()));
      WalkBatch next = std::move(**ahead);
      ahead.reset();
      std::optional<std::string> after_next;
      if (is_full(next.refs)) after_next = next.refs.back();
      auto make = make_ready(context, folders, std::move(next));
      auto fetch = fetch_ahead(context, std::move(after_next));
      auto both = run_together(std::move(make) && std::move(fetch));
      auto [made, fetched] = co_await std::move(both);
      ready = std::move(made);
      ahead = std::move(fetched);
    }
    if (!*ready) {
      auto stop = stop_walk(context, *progress, std::move(assessing));
      co_await std::move(stop);
      co_return std::unexpected(std::move(ready->error()));
    }
    ReadyBatch batch = std::move(**ready);
    ready.reset();
    if (batch.refs.empty()) break;
    const bool full = is_full(batch.refs);
    std::string last = batch.refs.back();

    // A full batch always has the next one read ahead (a failed fetch included); without it,
    // the next turn reads it as at the start.
    std::optional<WalkBatch> to_make_ready;
    std::optional<std::string> fetch_after;
    std::optional<SyncError> ahead_failed;
    if (full && ahead && !*ahead) {
      ahead_failed = std::move(ahead->error());
    } else if (full && ahead) {
      if (is_full((*ahead)->refs)) fetch_after = (*ahead)->refs.back();
      to_make_ready = std::move(**ahead);
    }
    ahead.reset();
    // The assessment sees the store as it stands before this turn's write.
    if (assessing) {
      auto begin = run_assessment_step(assessing->begin);
      co_await std::move(begin);
    }
    // The write goes first: when it fails, the other steps' waits are cancelled and fail too,
    // and of the failures the first operand's is the one to keep.
    auto store = store_walk_batch(std::move(batch.write));
    auto assess = work_on_assessment(assessing);
    auto make = make_ready_ahead(context, folders, std::move(to_make_ready));
    auto fetch = fetch_ahead(context, std::move(fetch_after));
    auto all =
        run_together(std::move(store) && std::move(assess) && std::move(make) && std::move(fetch));
    auto [left, assessed, made, fetched] = co_await std::move(all);
    if (assessing) {
      auto finish = run_assessment_step(std::move(assessing->finish));
      co_await std::move(finish);
    }
    assessing = std::move(left);
    if (made) ready = std::move(*made);
    if (ahead_failed) ready = std::unexpected(std::move(*ahead_failed));
    ahead = std::move(fetched);

    // The walk lists on after this turn's batch; a resumption starts at the first batch
    // without its verdicts.
    save_position(context, *progress, assessing ? progress->after : last);
    progress->after = std::move(last);
    announce_mail_changed(context.host, context.account_id);
    if (!full) break;
    // A change the user makes during a long first sync reaches the server within a batch.
    std::size_t replayed = 0;
    auto replay = replay_pending_ops(context, &replayed);
    if (auto done = co_await std::move(replay); !done) {
      auto stop = stop_walk(context, *progress, std::move(assessing));
      co_await std::move(stop);
      co_return done;
    }
    // What was read ahead was read before those changes reached the server: read it again.
    if (replayed != 0) {
      ready.reset();
      ahead.reset();
    }
    if (++full_batches % kCatchUpEvery == 0) {
      auto catch_up = catch_up_newest(context, folders);
      if (auto caught = co_await std::move(catch_up); !caught) {
        auto stop = stop_walk(context, *progress, std::move(assessing));
        co_await std::move(stop);
        co_return caught;
      }
    }
  }
  if (assessing) {
    auto complete = complete_assessment(std::move(assessing));
    co_await std::move(complete);
    announce_mail_changed(context.host, context.account_id);
  }
  auto writer = context.host.writer->lock();
  store::with_transaction(*writer, [&] {
    store::set_sync_state(*writer, context.account_id, progress->position);
    store::set_first_sync_position(*writer, context.account_id, std::nullopt, std::nullopt);
  });
  co_return SyncResult<void>{};
}

std::optional<std::string> stored_sync_state(SyncContext& context) {
  auto writer = context.host.writer->lock();
  return store::get_sync_state(*writer, context.account_id);
}

}  // namespace

asio::awaitable<SyncResult<void>> run_change_sync(SyncContext& context, const FolderIds& folders,
                                                  std::string position, bool notify) {
  for (;;) {
    auto changes_call = context.provider.folder_changes(position);
    auto changes = co_await std::move(changes_call);
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    // Decided before storing: a flag change or a move of a stored message is no news.
    std::vector<std::string> arrivals;
    if (notify) {
      auto writer = context.host.writer->lock();
      arrivals = store::unstored_remote_ids(*writer, context.account_id, changes->changed);
    }
    auto store = fetch_into_store(context, folders, changes->changed);
    auto stored = co_await std::move(store);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    const bool any_fetched = *stored;
    std::vector<std::string> removals = std::move(changes->removed);
    {
      auto writer = context.host.writer->lock();
      if (changes->present) {
        // The provider listed everything: an empty listing means the server holds nothing.
        auto vanished = store::vanished_remote_ids(*writer, context.account_id, *changes->present,
                                                   store::EmptyListMeans::NoneOnServer);
        removals.insert(removals.end(), std::make_move_iterator(vanished.begin()),
                        std::make_move_iterator(vanished.end()));
      }
      store::remove_message(*writer, context.account_id, removals);
      store::set_sync_state(*writer, context.account_id, changes->position);
    }
    if (any_fetched || !removals.empty()) announce_mail_changed(context.host, context.account_id);
    if (!arrivals.empty()) notify_new_mail(context.host, context.account_id, std::move(arrivals));
    if (!changes->more) co_return SyncResult<void>{};
    position = std::move(changes->position);
  }
}

asio::awaitable<SyncResult<void>> run_first_sync(SyncContext& context, const FolderIds& folders) {
  auto backfill = backfill_batches(context, folders);
  if (auto filled = co_await std::move(backfill); !filled) co_return filled;
  std::optional<std::string> state = stored_sync_state(context);
  if (!state) co_return SyncResult<void>{};
  auto change = run_change_sync(context, folders, std::move(*state), false);
  co_return co_await std::move(change);
}

asio::awaitable<SyncResult<void>> sync_round(SyncContext& context) {
  auto replay = replay_pending_ops(context);
  if (auto replayed = co_await std::move(replay); !replayed) co_return replayed;
  auto list = sync_folder_list(context);
  auto folders = co_await std::move(list);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  std::optional<std::string> state = stored_sync_state(context);
  SyncResult<void> outcome;
  if (state) {
    auto change = run_change_sync(context, *folders, std::move(*state), true);
    outcome = co_await std::move(change);
  } else {
    auto first = run_first_sync(context, *folders);
    outcome = co_await std::move(first);
  }
  if (outcome || outcome.error().kind() != SyncError::Kind::Reset) co_return outcome;
  // The provider can't say what changed since the stored point: everything from the start.
  {
    auto writer = context.host.writer->lock();
    store::set_sync_state(*writer, context.account_id, std::nullopt);
    store::set_first_sync_position(*writer, context.account_id, std::nullopt, std::nullopt);
  }
  auto again = run_first_sync(context, *folders);
  co_return co_await std::move(again);
}

}  // namespace envelark::sync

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

// One batch of the walk: its references, then their records, fetched and converted but not
// yet stored.
struct WalkBatch {
  std::vector<std::string> refs;
  IngestWrite write;
};

asio::awaitable<SyncResult<WalkBatch>> list_and_fetch(SyncContext& context, FolderIds folders,
                                                      std::optional<std::string> after) {
  auto list = context.provider.list_message_refs(std::move(after), kFirstSyncBatch);
  auto refs = co_await std::move(list);
  if (!refs) co_return std::unexpected(std::move(refs.error()));
  WalkBatch batch{std::move(*refs), {}};
  if (batch.refs.empty()) co_return batch;
  auto fetch = context.provider.fetch_messages(batch.refs);
  auto records = co_await std::move(fetch);
  if (!records) co_return std::unexpected(std::move(records.error()));
  auto prepare = prepare_records(context, folders, std::move(*records));
  batch.write = co_await std::move(prepare);
  co_return batch;
}

asio::awaitable<bool> store_walk_batch(IngestWrite write) {
  auto stored = write_records(std::move(write));
  co_await std::move(stored);
  co_return true;
}

// The walk itself: start (a mark of where the server stands now) or resume, then batches. While
// a full batch is stored, the next one is listed, fetched and converted: the connection and the
// conversion would otherwise stand idle for as long as the writing takes. Nothing of that next
// batch is stored before its own turn, so progress and resumption are as if the batches ran one
// after the other.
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
  auto first = list_and_fetch(context, folders, progress->after);
  SyncResult<WalkBatch> batch = co_await std::move(first);
  for (;;) {
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (batch->refs.empty()) break;
    const bool full = batch->refs.size() >= kFirstSyncBatch;
    std::string last = batch->refs.back();
    std::optional<SyncResult<WalkBatch>> next;
    if (full) {
      // The write goes first: when it fails, the next batch's wait is cancelled and fails too,
      // and of the two failures the first operand's is the one to keep.
      auto both =
          store_walk_batch(std::move(batch->write)) && list_and_fetch(context, folders, last);
      std::exception_ptr failed;
      try {
        auto done = co_await std::move(both);
        next = std::move(std::get<1>(done));
      } catch (const asio::multiple_exceptions& failures) {
        failed = failures.first_exception();
      }
      if (failed) std::rethrow_exception(failed);
    } else {
      auto store = store_walk_batch(std::move(batch->write));
      co_await std::move(store);
    }
    progress->after = std::move(last);
    {
      auto writer = context.host.writer->lock();
      store::set_first_sync_position(*writer, context.account_id, progress->position,
                                     progress->after);
    }
    announce_mail_changed(context.host, context.account_id);
    if (!full) break;
    if (!*next) co_return std::unexpected(std::move(next->error()));
    // A change the user makes during a long first sync reaches the server within a batch.
    std::size_t replayed = 0;
    auto replay = replay_pending_ops(context, &replayed);
    if (auto done = co_await std::move(replay); !done) co_return done;
    // The next batch was read before those changes reached the server: read it again.
    if (replayed != 0) next.reset();
    if (++full_batches % kCatchUpEvery == 0) {
      auto catch_up = catch_up_newest(context, folders);
      if (auto caught = co_await std::move(catch_up); !caught) co_return caught;
    }
    if (!next) {
      auto again = list_and_fetch(context, folders, progress->after);
      next = co_await std::move(again);
    }
    batch = std::move(*next);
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

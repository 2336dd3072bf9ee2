// Change sync, first sync and the sync round.
#include "mail-sync/sync_steps.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "mail-safety/links.h"
#include "mail-safety/sanitise.h"
#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/queue.h"
#include "mail-store/safety.h"
#include "mail-store/schema.h"
#include "mail-store/settings.h"
#include "mail-sync/identity.h"
#include "mail-sync/maintenance.h"
#include "mail-sync/replay.h"
#include "mail-sync/set_aside.h"

namespace envelark::sync {

namespace {

using namespace asio::experimental::awaitable_operators;

using NewestRefs = SyncResult<std::vector<std::string>>;

asio::awaitable<NewestRefs> list_newest(SyncContext& context) {
  auto list = context.provider.list_message_refs(std::nullopt, kCatchUpSize);
  co_return co_await std::move(list);
}

// The newest references, listed beforehand, up to the first that is already stored, fetched now
// so that mail that arrived during a long first sync shows up before the walk is over.
asio::awaitable<SyncResult<void>> catch_up_newest(SyncContext& context, const FolderIds& folders,
                                                  NewestRefs newest) {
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

// A batch made ready for the store: its write, not yet run, and what tells its messages apart.
struct ReadyBatch {
  std::vector<std::string> refs;
  IngestWrite write;
  std::vector<store::MessageIdentity> identities;
};

asio::awaitable<ReadyBatch> make_ready(SyncContext& context, FolderIds folders, WalkBatch batch) {
  ReadyBatch ready{std::move(batch.refs), {}, {}};
  if (ready.refs.empty()) co_return ready;
  for (const auto& record : batch.records)
    ready.identities.push_back(store::identity_of(record.message));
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

// A catch-up during the walk; when it fails, the walk stops where it stands.
asio::awaitable<SyncResult<void>> catch_up_in_walk(SyncContext& context, const FolderIds& folders,
                                                   const store::FirstSyncPosition& progress,
                                                   std::optional<LaterAssessment>& assessing,
                                                   NewestRefs newest) {
  auto catch_up = catch_up_newest(context, folders, std::move(newest));
  auto caught = co_await std::move(catch_up);
  if (!caught) {
    auto stop = stop_walk(context, progress, std::move(assessing));
    co_await std::move(stop);
  }
  co_return caught;
}

bool is_full(const std::vector<std::string>& refs) { return refs.size() >= kFirstSyncBatch; }

// Batches listed, fetched and made ready for the store ahead of the walk while the walk stores
// those before them: the connection no longer waits for the slowest step of every turn, only for
// room. Two batches are fetched at once (a provider with a second connection for them serves both
// together) while the two after them are listed, and each is made ready as soon as it is fetched.
// Up to five batches wait here, fewer when their messages are large. A batch that is not full, or
// whose fetch failed, is the last one read, until a restart. What a fetch or its making ready
// throws is thrown at that batch's turn, as if the walk had fetched it itself.
class ReadAhead {
 public:
  // With `readers` (one for each of the two fetches), a batch's fetch leaves the writer alone
  // unless it has messages set aside.
  ReadAhead(std::optional<std::string> after,
            std::array<std::optional<store::Connection>, 2> readers)
      : list_after_(std::move(after)), readers_(std::move(readers)) {}

  // The reading and the making ready, until stop(); fetches under way when the walk restarts or
  // stops are finished and dropped, as they may have been read before the walk's latest changes.
  // A fetch lets its connection go before it converts its last answers: a connection then lists
  // or fetches the next batch while they are converted.
  asio::awaitable<void> run(SyncContext& context, FolderIds folders) {
    auto reading = read(context);
    auto readying = make_ready_in_turn(context, std::move(folders));
    co_await (std::move(reading) && std::move(readying));
  }

  // The next batch in the walk's order, once it is read and made ready. Asked for only after a
  // full batch.
  asio::awaitable<SyncResult<ReadyBatch>> next() {
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (!ready_.empty()) {
          Ready ready = std::move(ready_.front());
          ready_.pop_front();
          held_ -= ready.bytes;
          for (auto& wake : lane_wakes_) wake.notify();
          if (ready.failure) std::rethrow_exception(ready.failure);
          co_return std::move(ready.batch);
        }
      }
      co_await arrived_.wait();
    }
  }

  // The newest mail listed for a catch-up, before the batches ahead: asked for during a turn and
  // taken at the end of a later one, so that no turn waits for a connection to list it.
  void ask_newest() {
    {
      std::lock_guard guard(lock_);
      newest_asked_ = true;
    }
    list_wake_.notify();
  }

  // The listing asked for, once it is in.
  std::optional<NewestRefs> take_newest() {
    std::lock_guard guard(lock_);
    if (!newest_) return std::nullopt;
    Newest newest = std::move(*newest_);
    newest_.reset();
    if (newest.failure) std::rethrow_exception(newest.failure);
    return std::move(newest.refs);
  }

  // The same, waited for; none when none is asked for.
  asio::awaitable<std::optional<NewestRefs>> newest() {
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (!newest_asked_ && !newest_) co_return std::nullopt;
      }
      if (auto taken = take_newest()) co_return taken;
      co_await arrived_.wait();
    }
  }

  // What was read is dropped; reading goes on from `after`.
  void restart(std::optional<std::string> after) {
    {
      std::lock_guard guard(lock_);
      drop_all_read();
      list_after_ = std::move(after);
      listing_on_ = true;
      more_ = true;
      ++round_;
      handed_on_ = next_order_;
      // A catch-up's listing made before the walk's latest changes is made again.
      if (newest_) newest_asked_ = true;
      newest_.reset();
    }
    wake_reading();
  }

  void stop() {
    {
      std::lock_guard guard(lock_);
      stopped_ = true;
      drop_all_read();
    }
    wake_reading();
  }

 private:
  // Enough batches to ride out a slow fetch; a mailbox of large messages is held back by their
  // size instead.
  static constexpr std::size_t kWaiting = 5;
  // Listed ahead of the fetches, so that a fetch that ends finds its next batch listed.
  static constexpr std::size_t kListedAhead = 2;
  static constexpr std::size_t kMostHeld = std::size_t{64} << 20;

  struct Read {
    SyncResult<WalkBatch> batch;
    std::exception_ptr failure;
    std::size_t bytes = 0;  // about what its records hold
  };

  struct Newest {
    NewestRefs refs;
    std::exception_ptr failure;
  };

  struct Ready {
    SyncResult<ReadyBatch> batch;
    std::exception_ptr failure;
    std::size_t bytes = 0;  // what its read held
  };

  // Batches fetched or made ready that the walk hasn't taken yet, the one being made ready
  // among them.
  std::size_t waiting() const {
    return done_.size() + read_.size() + ready_.size() + (readying_ ? 1 : 0);
  }

  // The batches read, made ready for the store one after the other as soon as each is fetched,
  // so that a batch fetched late doesn't keep the walk waiting for its conversion as well. The
  // conversion reads nothing of the store, so converting it early changes nothing it gives.
  asio::awaitable<void> make_ready_in_turn(SyncContext& context, FolderIds folders) {
    for (;;) {
      std::optional<Read> read;
      std::uint64_t round = 0;
      {
        std::lock_guard guard(lock_);
        if (stopped_) co_return;
        if (!read_.empty()) {
          read = std::move(read_.front());
          read_.pop_front();
          readying_ = true;
          round = round_;
        }
      }
      if (!read) {
        co_await fetched_.wait();
        continue;
      }
      auto make = ready_of(context, folders, std::move(*read));
      Ready ready = co_await std::move(make);
      {
        std::lock_guard guard(lock_);
        readying_ = false;
        if (stopped_) co_return;
        // A restart dropped what was read before it, this batch with it.
        if (round == round_) ready_.push_back(std::move(ready));
      }
      arrived_.notify();
    }
  }

  static asio::awaitable<Ready> ready_of(SyncContext& context, const FolderIds& folders,
                                         Read read) {
    Ready ready{ReadyBatch{}, read.failure, read.bytes};
    if (read.failure) co_return ready;
    if (!read.batch) {
      ready.batch = std::unexpected(std::move(read.batch.error()));
      co_return ready;
    }
    try {
      auto make = make_ready(context, folders, std::move(*read.batch));
      ready.batch = co_await std::move(make);
    } catch (...) {
      ready.failure = std::current_exception();
    }
    co_return ready;
  }

  // Two fetches at once, each taking the next listed batch as soon as it is free, with the
  // listing a little ahead of them; what they fetch goes on in the listed order.
  asio::awaitable<void> read(SyncContext& context) {
    auto first = fetch_lane(context, 0);
    auto second = fetch_lane(context, 1);
    auto listing = list_ahead(context);
    co_await (std::move(first) && std::move(second) && std::move(listing));
  }

  // Lists the batches after the last one listed, up to kListedAhead not yet fetched, until a
  // batch that isn't full or a listing that failed (which goes to its fetch as that batch).
  asio::awaitable<void> list_ahead(SyncContext& context) {
    for (;;) {
      std::optional<std::string> after;
      std::uint64_t round = 0;
      bool room = false;
      bool newest = false;
      {
        std::lock_guard guard(lock_);
        if (stopped_) co_return;
        newest = newest_asked_;
        room = newest || (listing_on_ && listed_.size() < kListedAhead);
        after = list_after_;
        round = round_;
      }
      if (!room) {
        co_await list_wake_.wait();
        continue;
      }
      if (newest) {
        Newest listed;
        try {
          auto list = list_newest(context);
          listed.refs = co_await std::move(list);
        } catch (...) {
          listed.failure = std::current_exception();
        }
        {
          std::lock_guard guard(lock_);
          if (stopped_) co_return;
          // After a restart it is still asked for, and listed again.
          if (round == round_) {
            newest_ = std::move(listed);
            newest_asked_ = false;
          }
        }
        arrived_.notify();
        continue;
      }
      auto list = list_refs(context, std::move(after), round);
      Listed listed = co_await std::move(list);
      {
        std::lock_guard guard(lock_);
        if (stopped_) co_return;
        if (round != round_) continue;
        listing_on_ = goes_on(listed);
        if (listing_on_) list_after_ = listed.refs->back();
        listed.order = next_order_++;
        listed_.push_back(std::move(listed));
      }
      for (auto& wake : lane_wakes_) wake.notify();
    }
  }

  // One of the two fetches: the next listed batch whenever there is room for it.
  asio::awaitable<void> fetch_lane(SyncContext& context, std::size_t lane) {
    for (;;) {
      std::optional<Listed> listed;
      {
        std::lock_guard guard(lock_);
        if (stopped_) co_return;
        if (!listed_.empty() && waiting() + fetching_ < kWaiting && held_ < kMostHeld) {
          listed = std::move(listed_.front());
          listed_.pop_front();
          ++fetching_;
        }
      }
      if (!listed) {
        co_await lane_wakes_[lane].wait();
        continue;
      }
      list_wake_.notify();
      Read read;
      if (listed->failure || !listed->refs) {
        read = read_of_failed(std::move(*listed));
      } else {
        auto fetch = fetch_listed(context, std::move(*listed->refs), lane);
        read = co_await std::move(fetch);
      }
      {
        std::lock_guard guard(lock_);
        --fetching_;
        if (stopped_) co_return;
        // A restart dropped what was listed before it, and a batch that ended the walk those
        // after it.
        if (listed->round == round_ && more_) {
          done_.emplace(listed->order, std::move(read));
          hand_on_in_order();
        }
      }
      fetched_.notify();
    }
  }

  // The fetched batches that are next in the listed order go on to be made ready, up to the
  // batch that ends the walk (one that isn't full, or whose fetch failed). Called under lock_.
  void hand_on_in_order() {
    for (auto next = done_.find(handed_on_); next != done_.end(); next = done_.find(handed_on_)) {
      Read read = std::move(next->second);
      done_.erase(next);
      ++handed_on_;
      more_ = !read.failure && read.batch && is_full(read.batch->refs);
      held_ += read.bytes;
      read_.push_back(std::move(read));
      if (!more_) {
        listed_.clear();
        done_.clear();
        listing_on_ = false;
        return;
      }
    }
  }

  // Everything listed or read that the walk hasn't taken; what is under way is dropped as it
  // comes. Called under lock_.
  void drop_all_read() {
    listed_.clear();
    done_.clear();
    read_.clear();
    ready_.clear();
    held_ = 0;
  }

  void wake_reading() {
    list_wake_.notify();
    for (auto& wake : lane_wakes_) wake.notify();
    fetched_.notify();
  }

  static std::size_t held_by(const std::vector<store::IncomingMessage>& records) {
    const auto size = [](const std::optional<std::string>& text) {
      return text ? text->size() : std::size_t{0};
    };
    std::size_t bytes = 0;
    for (const auto& record : records) {
      bytes += 1'024 + size(record.html) + size(record.message.text) +
               size(record.message.sanitised_html);
    }
    return bytes;
  }

  // A batch's references as listed from `after` in a round of the reading, or what the listing
  // threw: kept as a value, so that a listing beside a fetch never cuts the fetch short.
  struct Listed {
    SyncResult<std::vector<std::string>> refs;
    std::exception_ptr failure;
    std::uint64_t round = 0;
    std::uint64_t order = 0;  // its place in the listing's order
  };

  // Whether the walk goes on after the listed batch.
  static bool goes_on(const Listed& listed) {
    return !listed.failure && listed.refs && is_full(*listed.refs);
  }

  static Read read_of_failed(Listed listed) {
    Read read;
    if (listed.failure) {
      read.failure = listed.failure;
    } else {
      read.batch = std::unexpected(std::move(listed.refs.error()));
    }
    return read;
  }

  static asio::awaitable<Listed> list_refs(SyncContext& context, std::optional<std::string> after,
                                           std::uint64_t round) {
    Listed listed{std::vector<std::string>{}, nullptr, round};
    try {
      auto list = context.provider.list_message_refs(std::move(after), kFirstSyncBatch);
      listed.refs = co_await std::move(list);
    } catch (...) {
      listed.failure = std::current_exception();
    }
    co_return listed;
  }

  // The listed batch's records, fetched as the fetch `lane` of two at once; what the fetch
  // throws is kept as the read's failure.
  asio::awaitable<Read> fetch_listed(SyncContext& context, std::vector<std::string> refs,
                                     std::size_t lane) {
    Read read;
    try {
      WalkBatch batch{std::move(refs), {}};
      if (!batch.refs.empty()) {
        auto& reader = readers_[lane];
        auto fetch = fetch_keeping_set_aside(context, batch.refs, reader ? &*reader : nullptr);
        auto records = co_await std::move(fetch);
        if (!records) {
          read.batch = std::unexpected(std::move(records.error()));
          co_return read;
        }
        read.bytes = held_by(*records);
        batch.records = std::move(*records);
      }
      read.batch = std::move(batch);
    } catch (...) {
      read.failure = std::current_exception();
    }
    co_return read;
  }

  std::mutex lock_;
  std::deque<Listed> listed_;           // listed, to be fetched
  std::map<std::uint64_t, Read> done_;  // fetched ahead of a batch listed before them
  std::deque<Read> read_;               // fetched, to be made ready
  std::deque<Ready> ready_;             // made ready, for the walk
  std::size_t fetching_ = 0;
  bool readying_ = false;
  std::optional<std::string> list_after_;  // where the next listing starts; none: from the top
  bool listing_on_ = true;
  bool newest_asked_ = false;     // a catch-up's listing, until it is in
  std::optional<Newest> newest_;  // that listing, until the walk takes it
  std::uint64_t next_order_ = 0;  // of the next batch listed
  std::uint64_t handed_on_ = 0;   // of the next batch to go on to be made ready
  // Only the reading uses them, each of the two fetches its own.
  std::array<std::optional<store::Connection>, 2> readers_;
  std::size_t held_ = 0;  // the bytes of the batches fetched and not yet taken by the walk
  bool more_ = true;
  bool stopped_ = false;
  std::uint64_t round_ = 0;  // one more at every restart
  net::WakeSignal list_wake_;                  // the listing's wait
  std::array<net::WakeSignal, 2> lane_wakes_;  // the fetches' waits
  net::WakeSignal fetched_;                    // the making ready's wait
  net::WakeSignal arrived_;                    // the walk's wait
};

// The batch after a full one, taken from the reading ahead and made ready for the store; none
// after a batch that is not full.
asio::awaitable<std::optional<SyncResult<ReadyBatch>>> next_ready(ReadAhead* ahead) {
  if (ahead == nullptr) co_return std::nullopt;
  auto take = ahead->next();
  co_return co_await std::move(take);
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

// The turns of the walk. While a full batch is stored, the one stored before it is assessed, and
// the reading ahead lists, fetches and makes ready those after it: the connection, the conversions
// and the assessment would otherwise stand idle for as long as the writing takes. Nothing of a
// batch is stored before its own turn, and a batch whose fetch failed fails the walk at its turn.
// The position kept for a resumption is past the batches whose verdicts are written, so progress
// and resumption are as if the batches ran one after the other.
asio::awaitable<SyncResult<void>> walk_batches(SyncContext& context, const FolderIds& folders,
                                               store::FirstSyncPosition& progress,
                                               ReadAhead& ahead) {
  struct StopReading {
    ReadAhead& ahead;
    ~StopReading() { ahead.stop(); }
  } stop_reading{ahead};
  std::uint64_t full_batches = 0;
  std::optional<SyncResult<ReadyBatch>> ready;  // the batch whose turn it is
  std::optional<LaterAssessment> assessing;     // of the batch stored last, when left for later
  for (;;) {
    if (!ready) {
      // At the start, and after what was read ahead was dropped.
      auto make = next_ready(&ahead);
      ready = std::move(*co_await std::move(make));
    }
    if (!*ready) {
      auto stop = stop_walk(context, progress, std::move(assessing));
      co_await std::move(stop);
      co_return std::unexpected(std::move(ready->error()));
    }
    ReadyBatch batch = std::move(**ready);
    ready.reset();
    if (batch.refs.empty()) break;
    const bool full = is_full(batch.refs);
    std::string last = batch.refs.back();
    // Every tenth full batch the newest mail is looked at. It is listed beside the turns when a
    // connection is free, and what it lists is fetched at the end of the turn that finds it in.
    if (full) ++full_batches;
    if (full && full_batches % kCatchUpEvery == 0) ahead.ask_newest();

    // A message another client moved since the walk stored it takes over its row, which the
    // batches stored before this turn hold: now, not earlier.
    auto adopt = adopt_moved_messages(context, std::move(batch.identities));
    if (auto adopted = co_await std::move(adopt); !adopted) {
      auto stop = stop_walk(context, progress, std::move(assessing));
      co_await std::move(stop);
      co_return std::unexpected(std::move(adopted.error()));
    }
    // The assessment sees the store as it stands before this turn's write.
    if (assessing) {
      auto begin = run_assessment_step(assessing->begin);
      co_await std::move(begin);
    }
    // The write goes first: when it fails, the other steps' waits are cancelled and fail too,
    // and of the failures the first operand's is the one to keep.
    auto store = store_walk_batch(std::move(batch.write));
    auto assess = work_on_assessment(assessing);
    auto make = next_ready(full ? &ahead : nullptr);
    auto all = run_together(std::move(store) && std::move(assess) && std::move(make));
    auto [left, assessed, made] = co_await std::move(all);
    if (assessing) {
      auto finish = run_assessment_step(std::move(assessing->finish));
      co_await std::move(finish);
    }
    assessing = std::move(left);
    if (made) ready = std::move(*made);

    // The walk lists on after this turn's batch; a resumption starts at the first batch
    // without its verdicts.
    save_position(context, progress, assessing ? progress.after : last);
    progress.after = std::move(last);
    announce_mail_changed(context.host, context.account_id);
    if (!full) break;
    // A change the user makes during a long first sync reaches the server within a batch.
    std::size_t replayed = 0;
    auto replay = replay_pending_ops(context, &replayed, QueuedOps::Changes);
    if (auto done = co_await std::move(replay); !done) {
      auto stop = stop_walk(context, progress, std::move(assessing));
      co_await std::move(stop);
      co_return done;
    }
    // What was read ahead was read before those changes reached the server: read it again.
    if (replayed != 0) {
      ready.reset();
      ahead.restart(progress.after);
    }
    if (auto newest = ahead.take_newest()) {
      auto catch_up_call =
          catch_up_in_walk(context, folders, progress, assessing, std::move(*newest));
      if (auto caught = co_await std::move(catch_up_call); !caught) co_return caught;
    }
  }
  // A catch-up asked for in the last turns is made before the walk ends.
  auto last_listing = ahead.newest();
  if (auto newest = co_await std::move(last_listing)) {
    auto catch_up_call =
        catch_up_in_walk(context, folders, progress, assessing, std::move(*newest));
    if (auto caught = co_await std::move(catch_up_call); !caught) co_return caught;
  }
  if (assessing) {
    auto complete = complete_assessment(std::move(assessing));
    co_await std::move(complete);
    announce_mail_changed(context.host, context.account_id);
  }
  auto writer = context.host.writer->lock();
  store::with_transaction(*writer, [&] {
    store::set_sync_state(*writer, context.account_id, progress.position);
    store::set_first_sync_position(*writer, context.account_id, std::nullopt, std::nullopt);
  });
  co_return SyncResult<void>{};
}

// The walk itself: start (a mark of where the server stands now) or resume, then the turns,
// with the reading ahead beside them.
asio::awaitable<SyncResult<void>> backfill_batches(SyncContext& context, const FolderIds& folders) {
  std::optional<store::FirstSyncPosition> progress;
  std::array<std::optional<store::Connection>, 2> readers;
  {
    auto writer = context.host.writer->lock();
    progress = store::get_first_sync_position(*writer, context.account_id);
    for (auto& reader : readers) reader = store::open_reader_beside(*writer);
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
  ReadAhead ahead(progress->after, std::move(readers));
  auto walk = walk_batches(context, folders, *progress, ahead);
  auto read = ahead.run(context, folders);
  auto both = run_together(std::move(walk) && std::move(read));
  co_return co_await std::move(both);
}

// Fetched at most this many at a time, so that a long list of passed-over mail never sits in
// memory whole.
constexpr std::size_t kPassedOverBatch = 500;

// Messages the server's full listing holds and the store lacks, whatever way they were passed
// over, fetched now: a position the server no longer keeps to, or any other way of missing a
// message, heals at the next full listing. What this batch fetched already, and what waits its
// turn as set aside, is left to its own way. True when any message was fetched.
asio::awaitable<SyncResult<bool>> fetch_passed_over(SyncContext& context, const FolderIds& folders,
                                                    std::vector<std::string> unstored,
                                                    const std::vector<std::string>& changed) {
  if (unstored.empty()) co_return false;
  std::set<std::string_view> skip(changed.begin(), changed.end());
  const std::vector<SetAsideEntry> set_aside = read_set_aside(context);
  for (const auto& entry : set_aside) skip.insert(entry.remote_id);
  std::erase_if(unstored, [&](const std::string& id) { return skip.contains(id); });
  bool any = false;
  for (std::size_t at = 0; at < unstored.size(); at += kPassedOverBatch) {
    const auto end = std::min(unstored.size(), at + kPassedOverBatch);
    std::vector<std::string> batch(
        std::make_move_iterator(unstored.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(unstored.begin() + static_cast<std::ptrdiff_t>(end)));
    auto store = fetch_into_store(context, folders, std::move(batch));
    auto stored = co_await std::move(store);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    any = any || *stored;
  }
  co_return any;
}

std::optional<std::string> stored_sync_state(SyncContext& context) {
  auto writer = context.host.writer->lock();
  return store::get_sync_state(*writer, context.account_id);
}

}  // namespace

SyncError StalledWalks::stalled() {
  const bool again = std::exchange(stalled_before_, true);
  const auto now = now_();
  if (again && (!started_over_ || now - *started_over_ >= spacing_)) {
    started_over_ = now;
    return SyncError::reset();
  }
  return SyncError::other(std::string(kChangesStalled));
}

asio::awaitable<SyncResult<void>> run_change_sync(SyncContext& context, const FolderIds& folders,
                                                  std::string position, bool notify) {
  int idle_batches = 0;
  for (;;) {
    auto changes_call = context.provider.folder_changes(position);
    auto changes = co_await std::move(changes_call);
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    const bool idle = changes->more && changes->changed.empty() && changes->removed.empty() &&
                      changes->renumbered.empty() && !changes->present;
    idle_batches = idle ? idle_batches + 1 : 0;
    Renumbering renumbering;
    if (!changes->renumbered.empty()) {
      auto plan = plan_renumbering(context, folders, changes->renumbered);
      auto planned = co_await std::move(plan);
      if (!planned) co_return std::unexpected(std::move(planned.error()));
      renumbering = std::move(*planned);
    }
    // Decided before storing: a flag change or a move of a stored message is no news.
    std::vector<std::string> arrivals;
    if (notify) {
      auto writer = context.host.writer->lock();
      arrivals = store::unstored_remote_ids(*writer, context.account_id, changes->changed);
    }
    std::vector<std::string> adopted;
    auto store = fetch_into_store(context, folders, changes->changed, &adopted);
    auto stored = co_await std::move(store);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Mail another client moved is the message the store already shows.
    std::erase_if(arrivals, [&](const std::string& id) { return std::ranges::count(adopted, id); });
    bool any_fetched = *stored;
    std::vector<std::string> removals = std::move(changes->removed);
    removals.insert(removals.end(), renumbering.removals.begin(), renumbering.removals.end());
    if (changes->present) {
      store::ListingComparison compared;
      {
        auto writer = context.host.writer->lock();
        // The provider listed everything: an empty listing means the server holds nothing.
        compared = store::compare_with_listing(*writer, context.account_id, *changes->present,
                                               store::EmptyListMeans::NoneOnServer);
      }
      removals.insert(removals.end(), std::make_move_iterator(compared.vanished.begin()),
                      std::make_move_iterator(compared.vanished.end()));
      auto heal =
          fetch_passed_over(context, folders, std::move(compared.unstored), changes->changed);
      auto healed = co_await std::move(heal);
      if (!healed) co_return std::unexpected(std::move(healed.error()));
      any_fetched = any_fetched || *healed;
    }
    {
      auto writer = context.host.writer->lock();
      store::settle_changes(*writer, context.account_id, renumbering.renames, removals,
                            changes->position);
    }
    const bool renamed = !renumbering.renames.empty();
    if (any_fetched || renamed || !removals.empty())
      announce_mail_changed(context.host, context.account_id);
    if (!arrivals.empty()) notify_new_mail(context.host, context.account_id, std::move(arrivals));
    if (!changes->more) {
      if (context.stalled_walks) context.stalled_walks->walk_ended();
      co_return SyncResult<void>{};
    }
    if (idle_batches >= kIdleChangeBatches) {
      if (context.stalled_walks) co_return std::unexpected(context.stalled_walks->stalled());
      co_return std::unexpected(SyncError::other(std::string(kChangesStalled)));
    }
    position = std::move(changes->position);
  }
}

asio::awaitable<SyncResult<void>> run_first_sync(SyncContext& context, const FolderIds& folders) {
  auto backfill = backfill_batches(context, folders);
  if (auto filled = co_await std::move(backfill); !filled) co_return filled;
  std::optional<std::string> state = stored_sync_state(context);
  if (!state) co_return SyncResult<void>{};
  bool provisional = false;
  {
    auto writer = context.host.writer->lock();
    provisional = store::has_provisional_rows(*writer, context.account_id);
  }
  auto change = run_change_sync(context, folders, std::move(*state), false);
  SyncResult<void> changed = co_await std::move(change);
  // The change sync's ingest assessed the walk's provisional verdicts again, settled: the
  // window shows the new ones only when told, whether or not the server had news.
  if (changed && provisional) announce_mail_changed(context.host, context.account_id);
  co_return changed;
}

namespace {

// How long the round's sends wait at most before they look for a send queued meanwhile.
constexpr std::chrono::seconds kSendsLookAgain{30};

// What one side of a round ended with: its result, or what it threw. Kept until both sides are
// over, so that a failure of one never cuts the other short: a send cut short may have gone.
struct SideEnd {
  SyncResult<void> result;
  std::exception_ptr thrown;
};

asio::awaitable<SideEnd> side(asio::awaitable<SyncResult<void>> work) {
  std::exception_ptr thrown;
  try {
    SyncResult<void> result = co_await std::move(work);
    co_return SideEnd{std::move(result), nullptr};
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return SideEnd{SyncResult<void>{}, thrown};
}

// The folder list, then the first sync or change sync; after a Reset the account's resume
// point and first-sync progress are cleared and the first sync runs again, once.
asio::awaitable<SyncResult<void>> fetch_mail(SyncContext& context) {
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
  if (outcome) {
    // Messages the server couldn't hand over in earlier rounds, whose wait is over.
    auto retry = retry_set_aside(context, *folders);
    co_return co_await std::move(retry);
  }
  if (outcome.error().code() != FailureCode::Reset) co_return outcome;
  // The provider can't say what changed since the stored point: everything from the start.
  {
    auto writer = context.host.writer->lock();
    store::set_sync_state(*writer, context.account_id, std::nullopt);
    store::set_first_sync_position(*writer, context.account_id, std::nullopt, std::nullopt);
  }
  auto again = run_first_sync(context, *folders);
  co_return co_await std::move(again);
}

// Tells the round's sends that the fetching is over.
struct Fetching {
  asio::steady_timer sends_wait;
  bool over = false;
};

asio::awaitable<SideEnd> fetch_side(SyncContext& context, Fetching& fetching,
                                    const std::function<void()>& mail_in) {
  auto fetch = side(fetch_mail(context));
  SideEnd end = co_await std::move(fetch);
  fetching.over = true;
  fetching.sends_wait.cancel();
  if (!end.thrown && end.result && mail_in) mail_in();
  co_return end;
}

// The due sends, and then those that fall due (or are queued) while the fetching goes on.
asio::awaitable<SyncResult<void>> replay_sends(SyncContext& context, Fetching& fetching) {
  for (;;) {
    auto replay = replay_pending_ops(context, nullptr, QueuedOps::Sends);
    auto replayed = co_await std::move(replay);
    if (!replayed || fetching.over) co_return replayed;
    std::optional<std::int64_t> due;
    {
      auto writer = context.host.writer->lock();
      due = store::next_send_due(*writer, context.account_id);
    }
    std::chrono::seconds wait = kSendsLookAgain;
    if (due) {
      const auto now = static_cast<std::int64_t>(now_unix_seconds());
      // At least a second: nothing here may spin.
      wait = std::clamp(std::chrono::seconds(*due - now), std::chrono::seconds(1), wait);
    }
    fetching.sends_wait.expires_after(wait);
    std::error_code ended;
    co_await fetching.sends_wait.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    if (fetching.over) co_return SyncResult<void>{};
  }
}

}  // namespace

asio::awaitable<SyncResult<void>> sync_round(SyncContext& context, std::function<void()> mail_in) {
  auto replay = replay_pending_ops(context, nullptr, QueuedOps::Changes);
  if (auto replayed = co_await std::move(replay); !replayed) co_return replayed;
  // Sends go beside the fetching: a slow or failing submission server never holds up new mail.
  auto executor = co_await asio::this_coro::executor;
  Fetching fetching{asio::steady_timer(executor)};
  auto fetch = fetch_side(context, fetching, mail_in);
  auto sends = side(replay_sends(context, fetching));
  auto both = std::move(fetch) && std::move(sends);
  // Taken out by name: g++ 12 mishandles structured bindings in a coroutine.
  std::tuple<SideEnd, SideEnd> ends = co_await std::move(both);
  SideEnd fetched = std::move(std::get<0>(ends));
  SideEnd sent = std::move(std::get<1>(ends));
  if (fetched.thrown) std::rethrow_exception(fetched.thrown);
  if (sent.thrown) std::rethrow_exception(sent.thrown);
  if (!fetched.result) co_return std::move(fetched.result);
  co_return std::move(sent.result);
}

}  // namespace envelark::sync

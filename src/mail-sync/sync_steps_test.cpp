// Change sync, first sync and the round over a scripted provider and a real store.
#include "mail-sync/sync_steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "mail-safety/links.h"
#include "mail-safety/sanitise.h"
#include "mail-store/fetched.h"
#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/queue.h"
#include "mail-store/settings.h"
#include "mail-sync/set_aside.h"
#include "mail-sync/test_support.h"

namespace envelark::sync {
namespace {

class SyncSteps : public testing::EngineTest {
 protected:
  SyncSteps() {
    provider_.folders = {{"INBOX", "Inbox", store::Role::Inbox}};
    host_.notify_new_mail = [this](std::int64_t account, std::vector<std::string> ids) {
      EXPECT_EQ(account, 1);
      announced_.push_back(std::move(ids));
    };
  }
  // Stores what was fetched, as the providers' ingest does.
  SyncContext storing_context() {
    SyncContext ctx = context();
    ctx.ingest = [this](const FolderIds&, std::vector<store::IncomingMessage> batch) {
      ++ingests_;
      std::vector<store::NewMessage> messages;
      for (auto& record : batch) messages.push_back(std::move(record.message));
      auto writer = host_.writer->lock();
      store::store_message(*writer, messages);
    };
    return ctx;
  }
  // The context's ingest, noting the remote ids it stores in the order it stores them.
  static void record_stored_order(SyncContext& ctx, std::vector<std::string>& into) {
    ctx.ingest = [&into, ingest = ctx.ingest](const FolderIds& folders,
                                              std::vector<store::IncomingMessage> batch) {
      for (const auto& message : batch) into.push_back(message.message.remote_id);
      ingest(folders, std::move(batch));
    };
  }
  void server_has(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) {
      store::IncomingMessage record;
      record.message.account_id = 1;
      record.message.remote_id = id;
      record.message.thread_id = id;
      record.message.from_email = "ann@x.example";
      record.message.sent_at = 1000;
      provider_.messages[id] = record;
    }
  }
  std::vector<std::string> stored() {
    auto writer = host_.writer->lock();
    auto rows = writer->prepare("SELECT remote_id FROM messages ORDER BY remote_id");
    std::vector<std::string> ids;
    while (rows.step()) ids.push_back(rows.column_text(0));
    return ids;
  }
  std::optional<std::string> sync_state() {
    auto writer = host_.writer->lock();
    return store::get_sync_state(*writer, 1);
  }
  std::optional<store::FirstSyncPosition> progress() {
    auto writer = host_.writer->lock();
    return store::get_first_sync_position(*writer, 1);
  }
  void set_state(std::optional<std::string> state) {
    auto writer = host_.writer->lock();
    store::set_sync_state(*writer, 1, state);
  }
  int mail_changed() {
    int count = 0;
    for (const auto& event : events_) count += event.name == "mail-changed" ? 1 : 0;
    return count;
  }
  SyncResult<void> change_sync(std::string position, bool notify) {
    SyncContext ctx = storing_context();
    return testing::run_to_end(run_change_sync(ctx, {}, std::move(position), notify));
  }
  SyncResult<void> first_sync() {
    SyncContext ctx = storing_context();
    return testing::run_to_end(run_first_sync(ctx, {}));
  }
  SyncResult<void> round() {
    SyncContext ctx = storing_context();
    return testing::run_to_end(sync_round(ctx));
  }
  static std::vector<std::string> numbered(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(fmt::format("m{:04}", i));
    return ids;
  }
  // Fetches that asked for anything (change sync asks with an empty list too).
  std::ptrdiff_t fetches() {
    return std::ranges::count_if(provider_.fetched, [](const auto& ids) { return !ids.empty(); });
  }
  void server_has_numbered(int count) {
    provider_.refs = numbered(count);
    for (const auto& id : provider_.refs) server_has({id});
  }

  // Change sync from "p0" finds one new message; a send is queued, due at `due`.
  void new_mail_and_a_send(std::int64_t due) {
    set_state("p0");
    server_has({"new"});
    provider_.change_batches = {ChangeBatch{{"new"}, {}, "p1", std::nullopt, false}};
    store::OutgoingMail mail;
    mail.message_id = "m1@home.example";
    auto writer = host_.writer->lock();
    store::enqueue_op(*writer, 1, store::Send{mail}, due);
  }

  std::vector<std::vector<std::string>> announced_;
  int ingests_ = 0;
};

TEST_F(SyncSteps, NothingChangedStillSavesThePositionAndSaysNothing) {
  provider_.change_batches = {ChangeBatch{{}, {}, "p1", std::nullopt, false}};
  ASSERT_TRUE(change_sync("p0", true));
  EXPECT_EQ(provider_.fetched, (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(sync_state(), "p1");
  EXPECT_EQ(mail_changed(), 0);
  EXPECT_TRUE(announced_.empty());
}

TEST_F(SyncSteps, BatchesRunUntilNothingMoreAndOnlyNewMailIsAnnounced) {
  server_has({"a", "b", "c"});
  // "a" is stored already: its batch is a flag change, no news.
  provider_.change_batches = {ChangeBatch{{"a"}, {}, "p1", std::nullopt, true}};
  ASSERT_TRUE(change_sync("p0", true));  // stores "a" through the default batch that follows
  announced_.clear();
  events_.clear();
  provider_.change_positions.clear();
  provider_.change_batches = {ChangeBatch{{"a", "b"}, {}, "p2", std::nullopt, true},
                              ChangeBatch{{}, {"a"}, "p3", std::nullopt, true},
                              ChangeBatch{{"c"}, {}, "p4", std::nullopt, false}};
  ASSERT_TRUE(change_sync("p1", true));
  EXPECT_EQ(provider_.change_positions, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(sync_state(), "p4");
  EXPECT_EQ(announced_, (std::vector<std::vector<std::string>>{{"b"}, {"c"}}));
  EXPECT_EQ(mail_changed(), 3);  // the removal-only batch counts too
}

TEST_F(SyncSteps, AFailedBatchKeepsTheEarlierOnesAndItsOwnPositionUnsaved) {
  server_has({"a", "b"});
  provider_.change_batches = {ChangeBatch{{"a"}, {}, "p1", std::nullopt, true},
                              ChangeBatch{{"b"}, {}, "p2", std::nullopt, false}};
  SyncContext ctx = storing_context();
  auto fail_second = [this](const FolderIds&, std::vector<store::IncomingMessage> batch) {
    if (!batch.empty() && batch[0].message.remote_id == "b") {
      throw store::DbError(1, "disk full");
    }
    std::vector<store::NewMessage> messages;
    for (auto& record : batch) messages.push_back(std::move(record.message));
    auto writer = host_.writer->lock();
    store::store_message(*writer, messages);
  };
  ctx.ingest = fail_second;
  EXPECT_THROW(testing::run_to_end(run_change_sync(ctx, {}, "p0", false)), store::DbError);
  EXPECT_EQ(stored(), std::vector<std::string>{"a"});
  EXPECT_EQ(sync_state(), "p1");

  provider_.change_batches = {ChangeBatch{{"b"}, {}, "p2", std::nullopt, false}};
  provider_.fetch_outcomes = {std::unexpected(SyncError::other("the connection broke"))};
  EXPECT_EQ(change_sync("p1", false).error(), SyncError::other("the connection broke"));
  EXPECT_EQ(sync_state(), "p1");
}

TEST_F(SyncSteps, AFullListingRemovesWhatTheServerNoLongerHolds) {
  server_has({"a", "b", "c"});
  provider_.change_batches = {ChangeBatch{{"a", "b", "c"}, {}, "p1", std::nullopt, false}};
  ASSERT_TRUE(change_sync("p0", false));
  // "c" changed and was then expunged before the listing of the same batch.
  provider_.change_batches = {
      ChangeBatch{{"c"}, {}, "p2", std::vector<std::string>{"a", "a"}, false}};
  ASSERT_TRUE(change_sync("p1", false));
  EXPECT_EQ(stored(), std::vector<std::string>{"a"});
  // A listing of nothing at all: the server holds no mail.
  provider_.change_batches = {ChangeBatch{{}, {}, "p3", std::vector<std::string>{}, false}};
  ASSERT_TRUE(change_sync("p2", false));
  EXPECT_TRUE(stored().empty());
}

TEST_F(SyncSteps, AFullListingFetchesWhatTheStoreLacksAndLeavesTheSetAsideToTheirTurn) {
  server_has({"a", "b", "c", "d"});
  provider_.change_batches = {ChangeBatch{{"a"}, {}, "p1", std::nullopt, false}};
  ASSERT_TRUE(change_sync("p0", false));
  // "b" and "c" were passed over (a position the server no longer kept to, say) and "d" is set
  // aside until its wait is over; the listing names them all, "c" twice as on Gmail.
  {
    auto writer = host_.writer->lock();
    store::write_setting(*writer, set_aside_key(1),
                         R"([{"id":"d","tries":1,"next":9000000000000000}])");
  }
  provider_.fetched.clear();
  events_.clear();
  provider_.change_batches = {
      ChangeBatch{{"c"}, {}, "p2", std::vector<std::string>{"a", "b", "c", "d", "c"}, false}};
  ASSERT_TRUE(change_sync("p1", true));
  EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sync_state(), "p2");
  // "c" was fetched as a change, and not a second time as passed over.
  EXPECT_EQ(provider_.fetched, (std::vector<std::vector<std::string>>{{"c"}, {"b"}}));
  // New to the store, but no news: mail found missing may be of any age.
  EXPECT_EQ(announced_, (std::vector<std::vector<std::string>>{{"c"}}));
  EXPECT_EQ(mail_changed(), 1);

  // A fetch of the passed-over mail that fails leaves the position where it was.
  server_has({"e"});
  provider_.change_batches = {
      ChangeBatch{{}, {}, "p3", std::vector<std::string>{"a", "b", "c", "e"}, false}};
  provider_.fetch_outcomes = {SyncResult<void>{},
                              std::unexpected(SyncError::other("the connection broke"))};
  EXPECT_EQ(change_sync("p2", false).error(), SyncError::other("the connection broke"));
  EXPECT_EQ(sync_state(), "p2");
}

// The walk's verdicts are provisional; the change sync after it assesses them again through
// the store's own ingest, and the window is told so although the server had nothing new.
TEST_F(SyncSteps, TheVerdictsSettledAfterAFirstSyncAreAnnounced) {
  server_has({"a", "b"});
  provider_.refs = {"a", "b"};
  SyncContext ctx = context();
  ctx.ingest = [this](const FolderIds&, std::vector<store::IncomingMessage> batch) {
    ++ingests_;
    store::ingest_fetched(1, {}, {}, std::move(batch), [this](const auto& work) {
      auto writer = host_.writer->lock();
      work(*writer);
    });
  };
  ASSERT_TRUE(testing::run_to_end(run_first_sync(ctx, {})));
  EXPECT_EQ(scalar("SELECT count(*) FROM safety WHERE provisional = 0"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM safety WHERE reasons LIKE '%First email%'"), 1);
  EXPECT_EQ(ingests_, 2);        // the walk's batch, then the change sync's empty one
  EXPECT_EQ(mail_changed(), 2);  // after the batch, and after its verdicts were settled
}

TEST_F(SyncSteps, AFirstSyncWalksInBatchesAndHandsOverToChangeSync) {
  server_has_numbered(450);
  provider_.mark = "start";
  provider_.change_batches = {ChangeBatch{{}, {}, "after-walk", std::nullopt, false}};
  ASSERT_TRUE(first_sync());
  EXPECT_EQ(stored().size(), 450u);
  EXPECT_EQ(sync_state(), "after-walk");
  EXPECT_EQ(progress(), std::nullopt);
  EXPECT_EQ(provider_.change_positions, std::vector<std::string>{"start"});
  EXPECT_EQ(mail_changed(), 3);  // one per batch: 200, 200, 50
  EXPECT_EQ(fetches(), 3);       // each batch fetched once
  EXPECT_TRUE(announced_.empty());
  auto writer = host_.writer->lock();
  EXPECT_EQ(store::read_setting(*writer, "cleaned-with:1"), safety::kCleaningVersion);
  EXPECT_EQ(store::read_setting(*writer, "links-checked-with:1"), safety::kLinkCheckVersion);
}

TEST_F(SyncSteps, AnInterruptedFirstSyncResumesAfterItsLastSavedBatch) {
  server_has_numbered(500);
  int fetches = 0;
  SyncContext ctx = storing_context();
  auto ingest = ctx.ingest;
  ctx.ingest = [&](const FolderIds& folders, std::vector<store::IncomingMessage> batch) {
    if (++fetches == 2) throw store::DbError(1, "the program closed");
    ingest(folders, std::move(batch));
  };
  EXPECT_THROW(testing::run_to_end(run_first_sync(ctx, {})), store::DbError);
  EXPECT_EQ(progress(), (store::FirstSyncPosition{"mark", "m0199"}));
  EXPECT_EQ(sync_state(), std::nullopt);

  provider_.fetched.clear();
  provider_.mark = "a later mark";  // not asked for: the stored one stands
  ASSERT_TRUE(first_sync());
  EXPECT_EQ(provider_.fetched.front().front(), "m0200");
  EXPECT_EQ(stored().size(), 500u);
  EXPECT_EQ(sync_state(), "mark");
}

// The third batch's fetch fails while the first is stored: the second is still stored in its
// turn, the walk then fails with the fetch's failure, and the next walk goes on after the second.
TEST_F(SyncSteps, AFetchThatFailsAheadFailsTheWalkAtItsOwnTurn) {
  server_has_numbered(800);
  SyncContext ctx = storing_context();
  provider_.fetch_outcomes = {SyncResult<void>{}, SyncResult<void>{},
                              std::unexpected(SyncError::other("the connection broke"))};
  auto failed = testing::run_to_end(run_first_sync(ctx, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the connection broke");
  EXPECT_EQ(progress(), (store::FirstSyncPosition{"mark", "m0399"}));
  EXPECT_EQ(stored().size(), 400u);

  provider_.fetched.clear();
  ASSERT_TRUE(first_sync());
  EXPECT_EQ(provider_.fetched.front().front(), "m0400");
  EXPECT_EQ(stored().size(), 800u);
  EXPECT_EQ(sync_state(), "mark");
}

// The next batch is converted while the last is written: each is still written in its own turn,
// and a conversion that fails ends the walk at its batch with the batches before it saved.
TEST_F(SyncSteps, AStagedIngestWritesEachBatchInItsTurnAndFailsAtTheBatchThatFailed) {
  server_has_numbered(500);
  SyncContext ctx = storing_context();
  const Ingest write_all = ctx.ingest;
  int conversions = 0;
  int fail_at = 2;
  std::vector<std::size_t> stored_before_write;
  ctx.staged_ingest = [&](const FolderIds& folders,
                          std::vector<store::IncomingMessage> batch) -> IngestWrite {
    if (++conversions == fail_at) throw store::DbError(1, "out of memory");
    return [&, folders, batch = std::move(batch)]() mutable -> std::optional<LaterAssessment> {
      stored_before_write.push_back(stored().size());
      write_all(folders, std::move(batch));
      return std::nullopt;
    };
  };
  EXPECT_THROW(testing::run_to_end(run_first_sync(ctx, {})), store::DbError);
  EXPECT_EQ(progress(), (store::FirstSyncPosition{"mark", "m0199"}));
  EXPECT_EQ(stored().size(), 200u);

  fail_at = 0;
  stored_before_write.clear();
  ASSERT_TRUE(testing::run_to_end(run_first_sync(ctx, {})));
  EXPECT_EQ(stored_before_write, (std::vector<std::size_t>{200, 400}));
  EXPECT_EQ(stored().size(), 500u);
  EXPECT_EQ(sync_state(), "mark");
}

// A batch's assessment left for later runs beside the next batch's write. Until it is written,
// the position kept for a resumption stays before that batch, and a walk that fails completes
// it before it ends.
TEST_F(SyncSteps, AnAssessmentLeftForLaterRunsBesideTheNextWriteAndHoldsThePositionBack) {
  server_has_numbered(800);
  SyncContext ctx = storing_context();
  const Ingest write_all = ctx.ingest;
  provider_.fetch_outcomes = {SyncResult<void>{}, SyncResult<void>{},
                              std::unexpected(SyncError::other("the connection broke"))};
  std::mutex mutex;
  std::vector<std::string> steps;
  std::vector<std::optional<std::string>> kept_at_begin;
  auto step = [&](std::string name) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(name));
  };
  int batches = 0;
  ctx.staged_ingest = [&](const FolderIds& folders,
                          std::vector<store::IncomingMessage> batch) -> IngestWrite {
    return [&, folders, batch = std::move(batch)]() mutable -> std::optional<LaterAssessment> {
      const int n = ++batches;
      step(fmt::format("store {}", n));
      write_all(folders, std::move(batch));
      return LaterAssessment{[&, n] {
                               step(fmt::format("begin {}", n));
                               kept_at_begin.push_back(progress()->after);
                             },
                             [&, n] { step(fmt::format("work {}", n)); },
                             [&, n] { step(fmt::format("finish {}", n)); }};
    };
  };
  auto failed = testing::run_to_end(run_first_sync(ctx, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "the connection broke");
  ASSERT_EQ(steps.size(), 8u);
  EXPECT_EQ(std::vector(steps.begin(), steps.begin() + 2),
            (std::vector<std::string>{"store 1", "begin 1"}));
  EXPECT_EQ(std::set(steps.begin() + 2, steps.begin() + 4),
            (std::set<std::string>{"store 2", "work 1"}));
  EXPECT_EQ(std::vector(steps.begin() + 4, steps.end()),
            (std::vector<std::string>{"finish 1", "begin 2", "work 2", "finish 2"}));
  EXPECT_EQ(kept_at_begin, (std::vector<std::optional<std::string>>{std::nullopt, "m0199"}));
  EXPECT_EQ(progress(), (store::FirstSyncPosition{"mark", "m0399"}));

  provider_.fetched.clear();
  ASSERT_TRUE(first_sync());
  EXPECT_EQ(provider_.fetched.front().front(), "m0400");
  EXPECT_EQ(stored().size(), 800u);
  EXPECT_EQ(sync_state(), "mark");
}

TEST_F(SyncSteps, FullBatchesLetQueuedChangesGoAndEveryTenthLooksAtTheNewest) {
  server_has_numbered(2000);
  {
    auto writer = host_.writer->lock();
    store::enqueue_op(*writer, 1, store::SetRead{{"m0001"}, true}, 0);
  }
  // Mail that arrives during the walk, where the provider's order begins.
  SyncContext ctx = storing_context();
  int listings = 0;
  provider_.on_list_refs = [&] {
    if (++listings == 6) {
      provider_.refs.insert(provider_.refs.begin(), {"new2", "new1"});
      server_has({"new1", "new2"});
    }
  };
  ASSERT_TRUE(testing::run_to_end(run_first_sync(ctx, {})));
  EXPECT_EQ(provider_.applied.size(), 1u);  // replayed after the first full batch
  // The catch-up after the tenth full batch fetched exactly the two new ones.
  bool caught_up = false;
  for (const auto& fetch : provider_.fetched) {
    caught_up |= fetch == std::vector<std::string>{"new2", "new1"};
  }
  EXPECT_TRUE(caught_up);
  EXPECT_EQ(stored().size(), 2002u);
}

// While a batch is stored, the next one is made ready and the one after it listed and fetched;
// a change that reaches the server in between makes both be read again, since the change may
// concern them.
TEST_F(SyncSteps, BatchesReadAheadAreReadOnceUnlessAChangeWentOutMeanwhile) {
  server_has_numbered(650);
  SyncContext ctx = storing_context();
  auto ingest = ctx.ingest;
  int batches = 0;
  ctx.ingest = [&](const FolderIds& folders, std::vector<store::IncomingMessage> batch) {
    ingest(folders, std::move(batch));
    if (++batches == 2) {
      auto writer = host_.writer->lock();
      store::enqueue_op(*writer, 1, store::SetRead{{"m0001"}, true}, 0);
    }
  };
  std::size_t listings_when_applied = 0;
  provider_.on_apply = [&](const store::MailOp&) {
    listings_when_applied = provider_.listed_after.size();
  };
  ASSERT_TRUE(testing::run_to_end(run_first_sync(ctx, {})));
  using After = std::optional<std::string>;
  // After the second batch the change went out: the third and fourth batches, read ahead while
  // the first two were stored, were read again after it.
  EXPECT_EQ(provider_.listed_after,
            (std::vector<After>{std::nullopt, "m0199", "m0399", "m0599", "m0399", "m0599"}));
  EXPECT_EQ(listings_when_applied, 4u);
  EXPECT_EQ(fetches(), 6);
  EXPECT_EQ(provider_.applied.size(), 1u);
  EXPECT_EQ(stored().size(), 650u);
  EXPECT_EQ(sync_state(), "mark");
}

TEST_F(SyncSteps, TheReadingAheadRunsFiveBatchesPastTheNextWhileAWriteTakesLong) {
  server_has_numbered(1'800);
  SyncContext ctx = storing_context();
  auto ingest = ctx.ingest;
  std::atomic<int> listings{0};
  std::atomic<int> fetched{0};
  provider_.on_list_refs = [&] { ++listings; };
  provider_.slow_fetch = [&]() -> asio::awaitable<void> {
    ++fetched;
    co_return;
  };
  int listed_while_first_written = 0;
  int fetched_while_first_written = 0;
  int batches = 0;
  ctx.ingest = [&](const FolderIds& folders, std::vector<store::IncomingMessage> batch) {
    if (++batches == 1) {
      // The first write holds on until the reading has gone as far as it may, and a while
      // longer to see that it goes no further.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (fetched < 7 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      listed_while_first_written = listings;
      fetched_while_first_written = fetched;
    }
    ingest(folders, std::move(batch));
  };
  ASSERT_TRUE(testing::run_to_end(run_first_sync(ctx, {})));
  // The second batch made ready, the third to seventh waiting (a fetch starts while fewer than
  // five wait), the eighth and ninth listed ahead of the fetches: no eighth read before the
  // first is written, and every batch listed and read once (the tenth listing finds nothing
  // after the ninth).
  EXPECT_EQ(fetched_while_first_written, 7);
  EXPECT_EQ(listed_while_first_written, 9);
  EXPECT_EQ(provider_.listed_after.size(), 10u);
  EXPECT_EQ(fetches(), 9);
  EXPECT_EQ(stored().size(), 1'800u);
  EXPECT_EQ(sync_state(), "mark");
}

// Each batch read ahead is made ready for the store as soon as it is fetched, not when the walk
// asks for it: with the first write held, every batch fetched meanwhile is converted, and each is
// still written in its own turn.
TEST_F(SyncSteps, BatchesReadAheadAreMadeReadyBeforeTheWalkAsksForThem) {
  server_has_numbered(1'000);
  SyncContext ctx = storing_context();
  const Ingest write_all = ctx.ingest;
  std::atomic<int> conversions{0};
  int converted_while_first_written = 0;
  int written = 0;
  std::vector<std::size_t> stored_before_write;
  ctx.staged_ingest = [&](const FolderIds& folders,
                          std::vector<store::IncomingMessage> batch) -> IngestWrite {
    ++conversions;
    return [&, folders, batch = std::move(batch)]() mutable -> std::optional<LaterAssessment> {
      if (++written == 1) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (conversions < 5 && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        converted_while_first_written = conversions;
      }
      stored_before_write.push_back(stored().size());
      write_all(folders, std::move(batch));
      return std::nullopt;
    };
  };
  ASSERT_TRUE(testing::run_to_end(run_first_sync(ctx, {})));
  EXPECT_EQ(converted_while_first_written, 5);
  EXPECT_EQ(stored_before_write, (std::vector<std::size_t>{0, 200, 400, 600, 800}));
  EXPECT_EQ(stored().size(), 1'000u);
  EXPECT_EQ(sync_state(), "mark");
}

// Two full batches are fetched at once (a provider with a second connection serves them side by
// side), never more, and the walk still stores them in the order they were listed.
TEST_F(SyncSteps, TheReadingAheadFetchesTwoBatchesAtOnceAndStoresThemInTurn) {
  server_has_numbered(1'100);
  SyncContext ctx = storing_context();
  int in_flight = 0;
  int most_in_flight = 0;
  provider_.slow_fetch = [&]() -> asio::awaitable<void> {
    most_in_flight = std::max(most_in_flight, ++in_flight);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    --in_flight;
  };
  std::vector<std::string> stored_in_turn;
  record_stored_order(ctx, stored_in_turn);
  ASSERT_TRUE(testing::run_to_end(run_first_sync(ctx, {})));
  EXPECT_EQ(most_in_flight, 2);
  EXPECT_EQ(stored_in_turn, numbered(1'100));
  EXPECT_EQ(fetches(), 6);
  EXPECT_EQ(sync_state(), "mark");
}

// The two fetches take the listed batches each on its own: a slow one holds up only itself while
// the other goes on with the batches after it, and the walk still stores them in the listed
// order.
TEST_F(SyncSteps, ASlowFetchHoldsUpOnlyItselfWhileTheOtherGoesOn) {
  server_has_numbered(1'200);
  SyncContext ctx = storing_context();
  int calls = 0;
  bool slow_under_way = false;
  int started_beside_slow = 0;
  provider_.slow_fetch = [&]() -> asio::awaitable<void> {
    if (++calls != 2) {
      if (slow_under_way) ++started_beside_slow;
      co_return;
    }
    slow_under_way = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await timer.async_wait(asio::use_awaitable);
    slow_under_way = false;
  };
  std::vector<std::string> stored_in_turn;
  record_stored_order(ctx, stored_in_turn);
  ASSERT_TRUE(testing::run_to_end(run_first_sync(ctx, {})));
  // The third to the sixth batch, fetched while the second was.
  EXPECT_EQ(started_beside_slow, 4);
  EXPECT_EQ(stored_in_turn, numbered(1'200));
  EXPECT_EQ(fetches(), 6);
  EXPECT_EQ(sync_state(), "mark");
}

// A message the server can't hand over is no reason to leave the rest, nor to lose it: the
// others are stored in the same round, it is tried again once its wait is over, after a few
// tries its stand-in is stored, and the email replaces that as soon as it comes. A message
// stored before is never replaced by a stand-in.
TEST_F(SyncSteps, AMessageThatCantBeReadIsTriedAgainStoodInForAndReplaced) {
  server_has_numbered(3);
  const auto stand_in_of = [&](const std::string& id) {
    store::IncomingMessage stand_in = provider_.messages[id];
    stand_in.message.subject = "This email couldn't be read";
    stand_in.message.text = "couldn't be read";
    return stand_in;
  };
  provider_.unreadable["m0001"] = stand_in_of("m0001");
  const auto make_due = [&] {
    run_sql(
        "UPDATE settings SET value = (SELECT json_group_array(json(json_set(e.value, '$.next', "
        "0))) FROM json_each(settings.value) AS e) WHERE key = 'set-aside:1'");
  };
  const auto tries_of = [&](const std::string& id) -> std::int64_t {
    SyncContext ctx = storing_context();
    for (const auto& entry : read_set_aside(ctx)) {
      if (entry.remote_id == id) return entry.tries;
    }
    return 0;
  };
  const auto subject_of = [&](const std::string& id) {
    auto writer = host_.writer->lock();
    auto row = writer->prepare("SELECT subject FROM messages WHERE remote_id = ?1");
    row.bind(1, id);
    return row.step() ? row.column_text(0) : std::string("(none)");
  };

  ASSERT_TRUE(round());
  EXPECT_EQ(stored(), (std::vector<std::string>{"m0000", "m0002"}));
  EXPECT_EQ(tries_of("m0001"), 1);
  EXPECT_TRUE(sync_state());  // the walk went past it and ended
  const auto asked = provider_.fetched.size();
  ASSERT_TRUE(round());  // its wait isn't over: not asked for
  for (std::size_t i = asked; i < provider_.fetched.size(); ++i) {
    EXPECT_EQ(std::ranges::count(provider_.fetched[i], "m0001"), 0);
  }
  make_due();
  ASSERT_TRUE(round());
  EXPECT_EQ(tries_of("m0001"), 2);
  EXPECT_EQ(stored(), (std::vector<std::string>{"m0000", "m0002"}));
  make_due();
  ASSERT_TRUE(round());
  EXPECT_EQ(stored(), (std::vector<std::string>{"m0000", "m0001", "m0002"}));
  EXPECT_EQ(subject_of("m0001"), "This email couldn't be read");
  EXPECT_EQ(tries_of("m0001"), 3);  // still tried, at longer waits

  // The server can hand it over now: the email replaces its stand-in, note and all.
  provider_.unreadable.clear();
  provider_.messages["m0001"].message.subject = "The email";
  make_due();
  ASSERT_TRUE(round());
  EXPECT_EQ(subject_of("m0001"), "The email");
  EXPECT_EQ(scalar("SELECT count(*) FROM bodies b JOIN messages m ON m.id = b.message_id "
                   "WHERE m.remote_id = 'm0001' AND b.text = ''"),
            1);
  EXPECT_EQ(tries_of("m0001"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM settings WHERE key = 'set-aside:1'"), 0);

  // A stored email that can no longer be read keeps its place.
  provider_.unreadable["m0000"] = stand_in_of("m0000");
  provider_.change_batches = {ChangeBatch{{"m0000"}, {}, "p2", std::nullopt, false}};
  for (int i = 0; i < 4; ++i) {
    make_due();
    ASSERT_TRUE(round());
  }
  EXPECT_EQ(tries_of("m0000"), 4);
  EXPECT_EQ(subject_of("m0000"), "");

  // One the server no longer has is forgotten.
  provider_.unreadable.clear();
  provider_.messages.erase("m0000");
  make_due();
  ASSERT_TRUE(round());
  EXPECT_EQ(tries_of("m0000"), 0);
}

// The reading ahead leaves the writer alone for a batch with nothing set aside, and only for
// such a batch: what it sets aside further on is kept, and an entry left from an earlier round
// goes once its message comes, whichever batch brings it.
TEST_F(SyncSteps, TheWalkReadingAheadKeepsEveryBatchsSetAsideMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> unreadable;
    std::vector<std::string> entries_before;  // due for a try long after this round
    std::vector<std::string> entries_after;
  };
  const std::vector<Case> cases = {
      {"nothing set aside", {}, {}, {}},
      {"set aside in later batches", {"m0250", "m0449"}, {}, {"m0250", "m0449"}},
      {"an earlier entry's message comes", {}, {"m0420"}, {}},
      {"both", {"m0001", "m0300"}, {"m0420"}, {"m0001", "m0300"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_sql(
        "DELETE FROM messages; DELETE FROM settings; UPDATE accounts SET sync_state = NULL, "
        "first_sync_position = NULL, first_sync_after = NULL");
    provider_ = testing::FakeProvider();
    provider_.folders = {{"INBOX", "Inbox", store::Role::Inbox}};
    server_has_numbered(450);
    for (const auto& id : c.unreadable) provider_.unreadable[id] = provider_.messages[id];
    if (!c.entries_before.empty()) {
      std::string entries = "[";
      for (const auto& id : c.entries_before) {
        if (entries.size() > 1) entries += ",";
        entries += R"({"id":")" + id + R"(","tries":1,"next":9000000000000000})";
      }
      auto writer = host_.writer->lock();
      store::write_setting(*writer, set_aside_key(1), entries + "]");
    }
    ASSERT_TRUE(round());
    SyncContext ctx = storing_context();
    std::vector<std::string> kept;
    for (const auto& entry : read_set_aside(ctx)) kept.push_back(entry.remote_id);
    std::ranges::sort(kept);
    EXPECT_EQ(kept, c.entries_after);
    EXPECT_EQ(static_cast<std::size_t>(scalar("SELECT count(*) FROM messages")),
              450 - c.unreadable.size());
  }
}

TEST_F(SyncSteps, AResetStartsTheFirstSyncOverInTheSameRound) {
  server_has({"a"});
  provider_.refs = {"a"};
  set_state("old position");
  provider_.change_batches = {std::unexpected(SyncError::reset()),
                              ChangeBatch{{}, {}, "fresh", std::nullopt, false}};
  ASSERT_TRUE(round());
  EXPECT_EQ(provider_.change_positions, (std::vector<std::string>{"old position", "mark"}));
  EXPECT_EQ(sync_state(), "fresh");
  EXPECT_EQ(stored(), std::vector<std::string>{"a"});

  // A second Reset in the same round is the round's outcome; the walk it redid stands, and the
  // next round's Reset from its mark starts over again.
  provider_.change_batches = {std::unexpected(SyncError::reset()),
                              std::unexpected(SyncError::reset())};
  EXPECT_EQ(round().error(), SyncError::reset());
  EXPECT_EQ(sync_state(), "mark");
  EXPECT_EQ(progress(), std::nullopt);
}

// A server that keeps saying more changes are waiting but sends none is asked three times a walk,
// not for ever. The first such walk is its fault for now; when the next one stalls too the account
// starts over from the server's present state (its first sync asks for the mark and lists the
// mail), but only once per spacing; a walk that comes to its end forgives the server.
TEST_F(SyncSteps, AWalkWhoseChangesNeverComeEndsAndStartsOverAtMostOncePerSpacing) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};
  StalledWalks stalls(300s, [&] { return now; });
  set_state("p0");
  const SyncResult<void> fault = std::unexpected(SyncError::other(std::string(kChangesStalled)));
  struct Step {
    std::chrono::seconds later;
    bool stalls;
    SyncResult<void> outcome;
    std::size_t change_calls;
    bool started_over;
  };
  const Step steps[] = {
      {0s, true, fault, 3, false},                // the first: the fault only
      {5s, true, fault, 6, true},                 // again: started over, its fresh walk stalled too
      {10s, true, fault, 3, false},               // within the spacing: the fault only
      {300s, true, fault, 6, true},               // the spacing passed: started over once more
      {1s, false, SyncResult<void>{}, 1, false},  // the server behaves
      {1s, true, fault, 3, false},                // so its next stall is a first one again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.later.count());
    now += step.later;
    provider_.stalled_batches = step.stalls ? 1000 : 0;
    provider_.change_positions.clear();
    provider_.listed_after.clear();
    SyncContext ctx = storing_context();
    ctx.stalled_walks = &stalls;
    EXPECT_EQ(testing::run_to_end(sync_round(ctx)), step.outcome);
    EXPECT_EQ(provider_.change_positions.size(), step.change_calls);
    EXPECT_EQ(!provider_.listed_after.empty(), step.started_over);
  }
  // Without a task's memory every stall is the fault, after the same three batches.
  provider_.stalled_batches = 1000;
  provider_.change_positions.clear();
  EXPECT_EQ(change_sync("p9", true), fault);
  EXPECT_EQ(provider_.change_positions, (std::vector<std::string>{"p9", "s1", "s2"}));
}

// A submission server that answers slowly holds up no new mail: the queued changes go first,
// the sends beside the fetching. Here the send is over only once the new mail is stored.
TEST_F(SyncSteps, SendsGoBesideTheFetchingSoASlowSubmissionHoldsUpNoNewMail) {
  new_mail_and_a_send(0);
  {
    auto writer = host_.writer->lock();
    store::enqueue_op(*writer, 1, store::SetRead{{"old"}, true}, 0);
  }
  std::size_t applied_before_listing = 0;
  provider_.on_list = [&] { applied_before_listing = provider_.applied.size(); };
  net::WakeSignal stored_new;
  std::optional<bool> send_saw_new_mail;
  provider_.slow_apply = [&](const store::MailOp& op) -> asio::awaitable<void> {
    if (!std::holds_alternative<store::Send>(op)) co_return;
    auto wait = stored_new.wait_for(std::chrono::seconds(10));
    send_saw_new_mail = co_await std::move(wait);
  };
  SyncContext ctx = storing_context();
  ctx.ingest = [&, store_it = ctx.ingest](const FolderIds& folders,
                                          std::vector<store::IncomingMessage> batch) {
    store_it(folders, std::move(batch));
    stored_new.notify();
  };
  ASSERT_TRUE(testing::run_to_end(sync_round(ctx)));
  EXPECT_EQ(send_saw_new_mail, true) << "the send held the fetching up";
  EXPECT_EQ(stored(), std::vector<std::string>{"new"});
  EXPECT_EQ(sync_state(), "p1");
  ASSERT_EQ(provider_.applied.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<store::SetRead>(provider_.applied[0]));
  EXPECT_GE(applied_before_listing, 1u);  // the change went before anything was read back
  EXPECT_EQ(scalar("SELECT count(*) FROM ops"), 0);
}

// A send that falls due while the fetching goes on (a long first sync, say) goes out in the same
// round, not after it.
TEST_F(SyncSteps, ASendThatFallsDueWhileTheFetchingGoesOnGoesOutBesideIt) {
  new_mail_and_a_send(static_cast<std::int64_t>(now_unix_seconds()) + 1);
  net::WakeSignal sent;
  provider_.on_apply = [&](const store::MailOp&) { sent.notify(); };
  std::optional<bool> fetch_saw_the_send;
  provider_.slow_fetch = [&]() -> asio::awaitable<void> {
    auto wait = sent.wait_for(std::chrono::seconds(10));
    fetch_saw_the_send = co_await std::move(wait);
  };
  ASSERT_TRUE(round());
  EXPECT_EQ(fetch_saw_the_send, true);
  EXPECT_EQ(provider_.applied.size(), 1u);
  EXPECT_EQ(stored(), std::vector<std::string>{"new"});
  EXPECT_EQ(scalar("SELECT count(*) FROM ops"), 0);
}

TEST_F(SyncSteps, ARoundReplaysFirstAndStopsWhenSignInIsNeeded) {
  {
    auto writer = host_.writer->lock();
    store::enqueue_op(*writer, 1, store::SetRead{{"a"}, true}, 0);
  }
  provider_.apply_outcomes = {std::unexpected(SyncError::needs_sign_in())};
  EXPECT_EQ(round().error(), SyncError::needs_sign_in());
  EXPECT_EQ(provider_.folder_listings, 0);
  EXPECT_TRUE(provider_.fetched.empty());
}

TEST_F(SyncSteps, ARoundForARemovedAccountFails) {
  run_sql("DELETE FROM accounts");
  EXPECT_THROW(round(), store::DbError);
}

}  // namespace
}  // namespace envelark::sync

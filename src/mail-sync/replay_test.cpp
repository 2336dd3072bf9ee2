// The replay of queued operations over a scripted provider and a real store.
#include "mail-sync/replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "mail-store/ingest.h"
#include "mail-store/queue.h"
#include "mail-sync/test_support.h"

namespace envelark::sync {
namespace {

using store::MailOp;

struct Row {
  std::int64_t attempts;
  std::int64_t wait;  // seconds from the test's start to next_try_at; 0 for "due at once"
  bool under_way;
  friend bool operator==(const Row&, const Row&) = default;
};

class Replay : public testing::EngineTest {
 protected:
  std::int64_t enqueue(const MailOp& op, std::int64_t due = 0) {
    auto writer = host_.writer->lock();
    return store::enqueue_op(*writer, 1, op, due);
  }
  SyncResult<void> replay() {
    SyncContext ctx = context();
    return testing::run_to_end(replay_pending_ops(ctx));
  }
  std::optional<Row> row(std::int64_t id) {
    auto writer = host_.writer->lock();
    auto select = writer->prepare(
        "SELECT attempts, next_try_at, started_at IS NOT NULL FROM ops WHERE id = ?1");
    select.bind(1, id);
    if (!select.step()) return std::nullopt;
    // The replay reads the clock itself, so a second or two may pass: delays are multiples of 5.
    const std::int64_t next = select.column_int(1);
    const std::int64_t wait = next == 0 ? 0 : (next - start_) / 5 * 5;
    return Row{select.column_int(0), wait, select.column_bool(2)};
  }
  static store::Send send(std::string subject) {
    store::OutgoingMail mail;
    mail.message_id = "m-" + subject + "@home.example";
    mail.from = {"Me", "me@home.example"};
    mail.to = {{std::nullopt, "ann@x.example"}};
    mail.subject = std::move(subject);
    mail.text = "Hello";
    return store::Send{mail};
  }
  std::vector<testing::Event> notices() {
    std::vector<testing::Event> found;
    for (const auto& event : events_) {
      if (event.name == "mail-notice") found.push_back(event);
    }
    return found;
  }
  const std::int64_t start_ = static_cast<std::int64_t>(now_unix_seconds());
};

TEST(BackOff, DoublesFrom15SecondsTo15Minutes) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 15}, {1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 900}, {10, 900}, {63, 900}};
  for (const auto& [attempts, delay] : cases) EXPECT_EQ(op_back_off(attempts), delay) << attempts;
}

TEST_F(Replay, ATemporaryFailureHoldsBackTheRestOfTheQueue) {
  const auto first = enqueue(store::SetRead{{"a"}, true});
  const auto second = enqueue(store::SetFlagged{{"b"}, true});
  const auto third = enqueue(store::SetRead{{"c"}, false});
  provider_.apply_outcomes = {SyncResult<void>{},
                              std::unexpected(SyncError::other("the mail server is busy"))};
  ASSERT_TRUE(replay());
  EXPECT_EQ(provider_.applied.size(), 2u);  // the third was not tried
  EXPECT_EQ(row(first), std::nullopt);
  EXPECT_EQ(row(second), (Row{1, 15, false}));
  EXPECT_EQ(row(third), (Row{0, 0, false}));
  EXPECT_TRUE(events_.empty());

  // Next pass: the delayed op isn't due; the third goes, as it touches other messages.
  provider_.applied.clear();
  ASSERT_TRUE(replay());
  EXPECT_EQ(provider_.applied, (std::vector<MailOp>{store::SetRead{{"c"}, false}}));
  EXPECT_EQ(row(third), std::nullopt);
}

// A later change of the same message must not overtake the one waiting out its back-off.
TEST_F(Replay, AWaitingOpKeepsLaterChangesOfItsMessagesBehindIt) {
  const auto flag = enqueue(store::SetFlagged{{"a", "b"}, true});
  const auto unflag = enqueue(store::SetFlagged{{"b"}, false});
  provider_.apply_outcomes = {std::unexpected(SyncError::reset())};  // Reset counts as temporary
  ASSERT_TRUE(replay());
  provider_.applied.clear();
  ASSERT_TRUE(replay());
  EXPECT_TRUE(provider_.applied.empty());
  EXPECT_EQ(row(flag), (Row{1, 15, false}));
  EXPECT_EQ(row(unflag), (Row{0, 0, false}));
}

TEST_F(Replay, TheSeventhFailureWaitsFifteenMinutes) {
  const auto id = enqueue(store::SetRead{{"a"}, true});
  run_sql("UPDATE ops SET attempts = 6");
  provider_.apply_outcomes = {std::unexpected(SyncError::other("time-out"))};
  ASSERT_TRUE(replay());
  EXPECT_EQ(row(id), (Row{7, 900, false}));
}

TEST_F(Replay, ARefusedChangeIsUndoneFromTheServersCopy) {
  provider_.folders = {{"INBOX", "Inbox", store::Role::Inbox}};
  store::IncomingMessage server_copy;
  server_copy.message.remote_id = "a";
  server_copy.message.unread = true;
  provider_.messages["a"] = server_copy;
  const auto id = enqueue(store::SetRead{{"a", "gone"}, true});
  const auto next = enqueue(store::SetRead{{"c"}, true});
  provider_.apply_outcomes = {std::unexpected(SyncError::refused("Mailbox is read-only"))};
  ASSERT_TRUE(replay());
  EXPECT_EQ(row(id), std::nullopt);
  EXPECT_EQ(row(next), std::nullopt);  // the replay went on
  EXPECT_EQ(provider_.fetched, (std::vector<std::vector<std::string>>{{"a", "gone"}}));
  ASSERT_EQ(ingested_.size(), 1u);
  EXPECT_EQ(ingested_[0].first, (FolderIds{{"INBOX", 1}}));
  EXPECT_EQ(ingested_[0].second, std::vector<store::IncomingMessage>{server_copy});
  EXPECT_EQ(
      events_,
      (std::vector<testing::Event>{
          {"mail-changed", "1"},
          {"mail-notice", R"("That didn't work, so it's been undone. Mailbox is read-only")"}}));
}

// On servers whose ids follow the folder, a moved message keeps its row under the new id, so the
// next sync of the destination doesn't bring it back as a new message (and an Undo still finds
// it). A pair whose old id isn't stored, or whose new id is, changes nothing.
TEST_F(Replay, AMovedMessageKeepsItsRowUnderTheServersNewId) {
  {
    auto writer = host_.writer->lock();
    store::store_message(*writer,
                         std::vector{store::testing::plain_message(1, "7.1.INBOX", "t", 100),
                                     store::testing::plain_message(1, "7.3.INBOX", "u", 100),
                                     store::testing::plain_message(1, "9.5.Archive", "v", 100)});
  }
  const std::int64_t moved = scalar("SELECT id FROM messages WHERE remote_id = '7.1.INBOX'");
  const std::int64_t kept = scalar("SELECT id FROM messages WHERE remote_id = '7.3.INBOX'");
  enqueue(store::Move{{"7.1.INBOX", "7.3.INBOX"}, {"INBOX"}, {"Archive"}});
  provider_.moved_ids = {
      {"7.1.INBOX", "9.4.Archive"}, {"7.2.INBOX", "9.6.Archive"}, {"7.3.INBOX", "9.5.Archive"}};
  ASSERT_TRUE(replay());
  EXPECT_EQ(scalar("SELECT id FROM messages WHERE remote_id = '9.4.Archive'"), moved);
  EXPECT_EQ(scalar("SELECT id FROM messages WHERE remote_id = '7.3.INBOX'"), kept);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 3);
  EXPECT_TRUE(provider_.moved_ids.empty());
}

// A move that failed half-way, and a later op that failed after moves of its own: what moved is
// renamed at once, and every queued op that names a moved message follows it, the ones waiting
// for a later time (a snooze's return) and the failed one itself included.
TEST_F(Replay, MovesAreRenamedWhateverTheOutcomeAndQueuedOpsFollowThem) {
  {
    auto writer = host_.writer->lock();
    store::store_message(*writer,
                         std::vector{store::testing::plain_message(1, "7.1.INBOX", "t", 100),
                                     store::testing::plain_message(1, "7.2.INBOX", "u", 100)});
  }
  const std::int64_t first = scalar("SELECT id FROM messages WHERE remote_id = '7.1.INBOX'");
  enqueue(store::Move{{"7.1.INBOX", "7.2.INBOX"}, {"INBOX"}, {"Snoozed"}});
  const std::int64_t later = start_ + 3600;
  enqueue(store::Move{{"7.1.INBOX"}, {"Snoozed"}, {"INBOX"}}, later);
  enqueue(store::SetRead{{"7.2.INBOX", "7.1.INBOX"}, false}, later);
  // The first UID went before the connection broke.
  provider_.apply_outcomes = {std::unexpected(SyncError::other("connection lost"))};
  provider_.on_apply = [&](const MailOp&) { provider_.moved_ids = {{"7.1.INBOX", "9.4.Snoozed"}}; };
  ASSERT_TRUE(replay());
  EXPECT_EQ(scalar("SELECT id FROM messages WHERE remote_id = '9.4.Snoozed'"), first);
  auto writer = host_.writer->lock();
  std::vector<MailOp> queued;
  for (auto& due : store::due_ops(*writer, 1, later + 1000)) queued.push_back(due.op);
  EXPECT_EQ(queued,
            (std::vector<MailOp>{store::Move{{"9.4.Snoozed", "7.2.INBOX"}, {"INBOX"}, {"Snoozed"}},
                                 store::Move{{"9.4.Snoozed"}, {"Snoozed"}, {"INBOX"}},
                                 store::SetRead{{"7.2.INBOX", "9.4.Snoozed"}, false}}));
}

// The undo can't be done (the folders can't be listed): the op is gone, the user isn't told
// that anything was undone, and the error ends the pass.
TEST_F(Replay, AFailedUndoEndsThePassUntold) {
  provider_.folder_failure = SyncError::other("the mail server ended the session");
  const auto id = enqueue(store::Move{{"a"}, {"INBOX"}, {"Archive"}});
  const auto next = enqueue(store::SetRead{{"c"}, true});
  provider_.apply_outcomes = {std::unexpected(SyncError::refused("No such folder"))};
  EXPECT_EQ(replay().error(), SyncError::other("the mail server ended the session"));
  EXPECT_EQ(row(id), std::nullopt);
  EXPECT_TRUE(row(next));
  EXPECT_TRUE(notices().empty());
}

TEST_F(Replay, ARefusedSendComesBackAsADraft) {
  provider_.folders = {{"INBOX", "Inbox", store::Role::Inbox}};
  const auto id = enqueue(send("Plans"));
  provider_.apply_outcomes = {std::unexpected(SyncError::refused("550 mailbox unavailable"))};
  ASSERT_TRUE(replay());
  EXPECT_EQ(row(id), std::nullopt);
  EXPECT_TRUE(provider_.fetched.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts WHERE account_id = 1 AND subject = 'Plans'"), 1);
  EXPECT_EQ(
      notices(),
      (std::vector<testing::Event>{
          {"mail-notice",
           R"("\"Plans\" wasn't sent, and is back in Drafts. The server said: 550 mailbox unavailable")"}}));
}

// The draft is written in the same transaction that deletes the queued send: when it can't be
// written, the send stays queued (to be tried again) instead of vanishing.
TEST_F(Replay, ASendThatCantBeKeptStaysQueued) {
  run_sql(
      "CREATE TRIGGER full BEFORE INSERT ON drafts BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const auto id = enqueue(send("Plans"));
  provider_.apply_outcomes = {std::unexpected(SyncError::refused("550 no"))};
  EXPECT_THROW(replay(), store::DbError);
  EXPECT_EQ(row(id), (Row{1, 15, false}));
  EXPECT_TRUE(notices().empty());
}

TEST_F(Replay, SignInNeededStopsWithTheQueueAsItWas) {
  const auto id = enqueue(send("Plans"));
  const auto next = enqueue(store::SetRead{{"c"}, true});
  provider_.apply_outcomes = {std::unexpected(SyncError::needs_sign_in())};
  EXPECT_EQ(replay().error(), SyncError::needs_sign_in());
  EXPECT_EQ(provider_.applied.size(), 1u);
  EXPECT_EQ(row(id), (Row{0, 0, false}));
  EXPECT_EQ(row(next), (Row{0, 0, false}));
  {
    auto writer = host_.writer->lock();
    EXPECT_TRUE(store::cancel_op(*writer, id));  // never reached the server: still withdrawable
  }
}

// An undo that arrived before the pass picked the send up wins, however long its decision waits
// for the writer; one of a send already tried once loses, and the send goes after its decision.
TEST_F(Replay, AnUndoThatArrivedBeforeThePickUpDecidesFirst) {
  struct Race {
    const char* name;
    bool tried_before;  // a try failed earlier: no longer withdrawable
    bool writer_busy;   // someone else holds the writer while both wait for it
    bool withdrawn;
    std::size_t applied;
  };
  const Race races[] = {
      {"decided while the pass waits", false, false, true, 0},
      {"the writer busy when both come", false, true, true, 0},
      {"tried before: the send goes after the decision", true, false, false, 1},
      {"tried before, the writer busy", true, true, false, 1},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    provider_.applied.clear();
    const auto id = enqueue(send("Plans"));
    if (race.tried_before) {
      auto writer = host_.writer->lock();
      store::delay_op(*writer, id, 0);
    }
    ask_withdrawal(host_, id);  // as the call arrives
    std::thread busy([&] {
      if (!race.writer_busy) return;
      auto writer = host_.writer->lock();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    std::optional<bool> withdrawn;
    std::thread cancel([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // behind other calls
      withdrawn = decide_withdrawal(host_, id);
    });
    EXPECT_TRUE(replay());
    busy.join();
    cancel.join();
    EXPECT_EQ(withdrawn, race.withdrawn);
    EXPECT_EQ(provider_.applied.size(), race.applied);
    EXPECT_EQ(row(id), std::nullopt);  // withdrawn or sent
  }
}

// While an op is on its way to the server, the undo of a send can't withdraw it.
TEST_F(Replay, ACancelDuringTheTryFails) {
  const auto id = enqueue(send("Plans"));
  std::optional<bool> cancelled;
  provider_.on_apply = [&](const MailOp&) {
    ask_withdrawal(host_, id);
    cancelled = decide_withdrawal(host_, id);
  };
  ASSERT_TRUE(replay());
  EXPECT_EQ(cancelled, false);
  EXPECT_EQ(row(id), std::nullopt);
}

TEST_F(Replay, AnOpThatThrowsIsCountedAsATryAndTheErrorPassesUp) {
  const auto id = enqueue(store::SetRead{{"a"}, true});
  provider_.on_apply = [](const MailOp&) { throw std::runtime_error("bad answer"); };
  EXPECT_THROW(replay(), std::runtime_error);
  EXPECT_EQ(row(id), (Row{1, 15, false}));
}

TEST_F(Replay, AnUnreadableRowIsSetAsideAndTheRestGoes) {
  run_sql(
      "INSERT INTO ops (account_id, kind, payload, next_try_at) "
      "VALUES (1, 'set-read', '{\"kind\":\"set-read\",\"messages\":7}', 0)");
  const auto next = enqueue(store::SetRead{{"c"}, true});
  ASSERT_TRUE(replay());
  ASSERT_TRUE(replay());
  EXPECT_EQ(provider_.applied, (std::vector<MailOp>{store::SetRead{{"c"}, true}}));
  EXPECT_EQ(row(next), std::nullopt);
  EXPECT_EQ(scalar("SELECT count(*) FROM ops WHERE status = 'unreadable'"), 1);
}

// A send that keeps failing for now is listed among the mail not sent yet, with why, once it
// has failed a few times; until then it is retried quietly.
TEST_F(Replay, ASendThatKeepsFailingSaysWhyAfterAFewTries) {
  const auto id = enqueue(send("Report"));
  const SyncError down = SyncError::other("couldn't reach smtp.home.example: timed out");
  provider_.apply_outcomes = {std::unexpected(SyncError::other("the server is busy")),
                              std::unexpected(down), std::unexpected(down)};
  const auto listed = [&] {
    auto writer = host_.writer->lock();
    return store::scheduled_sends(*writer, start_ + 3600);
  };
  const auto mail_changed = [&] {
    return std::ranges::count_if(events_, [](const auto& e) { return e.name == "mail-changed"; });
  };
  for (std::int64_t tries = 1; tries <= store::kSendTriesBeforeTelling; ++tries) {
    run_sql("UPDATE ops SET next_try_at = 0");
    ASSERT_TRUE(replay());
    ASSERT_EQ(row(id)->attempts, tries);
    if (tries < store::kSendTriesBeforeTelling) {
      EXPECT_TRUE(listed().empty()) << tries;
      EXPECT_EQ(mail_changed(), 0) << tries;
    }
  }
  const auto sends = listed();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].id, id);
  EXPECT_EQ(sends[0].subject, "Report");
  EXPECT_EQ(sends[0].failure, down.text());
  EXPECT_EQ(mail_changed(), 1);
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace envelark::sync

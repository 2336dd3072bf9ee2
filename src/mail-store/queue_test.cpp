// Tests of the operation queue: due times, back-off, order, cancels and local moves.
#include "mail-store/queue.h"

#include <gtest/gtest.h>

#include "mail-store/ingest.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using testing::scalar_int;

class Queue : public testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(1, "me@home.example");
    add_account(2, "other@home.example");
  }
  std::vector<std::int64_t> due_ids(std::int64_t account, std::int64_t now) {
    std::vector<std::int64_t> ids;
    for (const DueOp& op : due_ops(db_, account, now)) ids.push_back(op.id);
    return ids;
  }
  static OutgoingMail mail(std::string subject) {
    OutgoingMail m;
    m.from = {"Me", "me@home.example"};
    m.to = {{"Ann", "ann@x.example"}};
    m.subject = std::move(subject);
    return m;
  }
  std::int64_t count(const std::string& sql) { return scalar_int(db_, sql); }
};

TEST_F(Queue, EnqueueWritesKindPayloadAndDefaults) {
  std::int64_t id = enqueue_op(db_, 1, SetRead{{"m1"}, true}, 0);
  EXPECT_EQ(id, 1);
  Statement row = db_.prepare(
      "SELECT account_id, kind, payload, status, attempts, next_try_at, "
      "started_at IS NULL FROM ops");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_int(0), 1);
  EXPECT_EQ(row.column_text(1), "set-read");
  EXPECT_EQ(row.column_text(2), R"({"kind":"set-read","messages":["m1"],"read":true})");
  EXPECT_EQ(row.column_text(3), "pending");
  EXPECT_EQ(row.column_int(4), 0);
  EXPECT_EQ(row.column_int(5), 0);
  EXPECT_TRUE(row.column_bool(6));
}

// The hold-back after an uncertain submission is kept with the op's row, so a restart can't
// submit the mail again at once.
TEST_F(Queue, AnUncertainSendKeepsItsHoldBackAcrossReopening) {
  OutgoingMail uncertain = mail("Report");
  uncertain.message_id = "r1@home.example";
  OutgoingMail other = mail("Other");
  other.message_id = "r2@home.example";
  const std::int64_t first = enqueue_op(db_, 1, Send{uncertain}, 0);
  const std::int64_t second = enqueue_op(db_, 1, Send{other}, 0);
  delay_op(db_, first, 40);
  EXPECT_FALSE(note_uncertain_send(db_, 2, "r1@home.example", 1'700'000'000));  // not its own
  EXPECT_FALSE(note_uncertain_send(db_, 1, "gone@home.example", 1'700'000'000));
  EXPECT_TRUE(note_uncertain_send(db_, 1, "r1@home.example", 1'700'000'000));

  close_connection(store_.writer);
  close_connection(store_.reader);
  store_ = open_store(dir_ / "mail.db");
  const std::vector<DueOp> due = due_ops(db_, 1, 40);
  // The row is otherwise as it was: pending, one attempt, due when it was due.
  EXPECT_EQ(due, (std::vector<DueOp>{{first, Send{uncertain, 1'700'000'000}, 1},
                                     {second, Send{other}, 0}}));
  EXPECT_EQ(due_ids(1, 39), std::vector<std::int64_t>{second});
}

TEST_F(Queue, DueTimesDelaysAndNextDue) {
  EXPECT_EQ(next_op_due(db_, 1), std::nullopt);
  std::int64_t later = enqueue_op(db_, 1, SetRead{{"a"}, true}, 200);
  std::int64_t now_op = enqueue_op(db_, 1, SetRead{{"b"}, true}, 100);
  std::int64_t at_once = enqueue_op(db_, 1, SetFlagged{{"c"}, true}, 0);
  enqueue_op(db_, 2, SetRead{{"a"}, true}, 0);
  EXPECT_EQ(next_op_due(db_, 1), 0);
  EXPECT_EQ(due_ids(1, 100), (std::vector<std::int64_t>{now_op, at_once}));  // id order
  EXPECT_EQ(due_ids(1, 99), (std::vector<std::int64_t>{at_once}));
  EXPECT_EQ(due_ids(1, 200), (std::vector<std::int64_t>{later, now_op, at_once}));

  delay_op(db_, at_once, 500);
  auto due = due_ops(db_, 1, 500);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[2].attempts, 1);
  EXPECT_EQ(due[2].op, MailOp(SetFlagged{{"c"}, true}));
  EXPECT_EQ(next_op_due(db_, 1), 100);
  delay_op(db_, 999, 1);  // gone: nothing happens
  delete_op(db_, later);
  delete_op(db_, now_op);
  EXPECT_EQ(next_op_due(db_, 1), 500);
}

// The replay order: an older op waiting out its back-off is not overtaken by a newer one on
// the same messages; ops on other messages, and sends, go on.
TEST_F(Queue, AnOlderOpInBackOffHoldsBackNewerOnesOnItsMessages) {
  std::int64_t unread = enqueue_op(db_, 1, SetRead{{"m1", "m2"}, false}, 0);
  delay_op(db_, unread, 1000);  // failed once: waits until 1000
  std::int64_t read = enqueue_op(db_, 1, SetRead{{"m2"}, true}, 0);
  std::int64_t move = enqueue_op(db_, 1, Move{{"m2"}, {"INBOX"}, {"Archive"}}, 0);
  std::int64_t other = enqueue_op(db_, 1, SetFlagged{{"m9"}, true}, 0);
  std::int64_t send = enqueue_op(db_, 1, Send{mail("s")}, 0);
  EXPECT_EQ(due_ids(1, 10), (std::vector<std::int64_t>{other, send}));
  EXPECT_EQ(next_op_due(db_, 1), 0);
  delete_op(db_, other);
  delete_op(db_, send);
  // Nothing can go before the older op: the next due time is its time, not the past.
  EXPECT_EQ(next_op_due(db_, 1), 1000);
  EXPECT_EQ(due_ids(1, 1000), (std::vector<std::int64_t>{unread, read, move}));
}

// A payload that can't be read would stay due for ever and make the sync task spin.
TEST_F(Queue, AnUnreadablePayloadIsSetAside) {
  std::int64_t good = enqueue_op(db_, 1, SetRead{{"a"}, true}, 50);
  db_.execute_batch(
      "INSERT INTO ops (account_id, kind, payload, next_try_at) VALUES (1, 'send', '{broken', 0)");
  EXPECT_EQ(next_op_due(db_, 1), 50);
  EXPECT_EQ(due_ids(1, 100), (std::vector<std::int64_t>{good}));
  EXPECT_EQ(count("SELECT count(*) FROM ops WHERE status = 'unreadable'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 2);  // kept, for a person to look at
}

// Ids are never reused: a stale id the page holds can't cancel a newer operation.
TEST_F(Queue, AStaleIdCancelsNothing) {
  std::int64_t first = enqueue_op_in_transaction(db_, 1, mail("first"), 100);
  delete_op(db_, first);  // sent
  std::int64_t second = enqueue_op_in_transaction(db_, 1, mail("second"), 100);
  EXPECT_NE(first, second);
  EXPECT_FALSE(cancel_op(db_, first));
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 1);
  EXPECT_TRUE(cancel_op(db_, second));
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 0);
}

// A cancel that races a send must not answer "withdrawn" while the mail goes out.
TEST_F(Queue, ACancelDuringATryFails) {
  std::int64_t id = enqueue_op_in_transaction(db_, 1, mail("undo me"), 100);
  EXPECT_TRUE(begin_op_try(db_, id, 100));
  EXPECT_FALSE(begin_op_try(db_, id, 100));  // one try at a time
  EXPECT_FALSE(cancel_op(db_, id));
  EXPECT_TRUE(due_ops(db_, 1, 1000).empty());  // under way: not handed out again
  EXPECT_EQ(next_op_due(db_, 1), std::nullopt);
  EXPECT_TRUE(scheduled_sends(db_, 0).empty());
  delay_op(db_, id, 200);            // the try failed
  EXPECT_FALSE(cancel_op(db_, id));  // tried once: too late to withdraw
  EXPECT_EQ(due_ids(1, 200), std::vector<std::int64_t>{id});
  EXPECT_TRUE(begin_op_try(db_, id, 200));
  reset_interrupted_tries(db_, 1);  // the task was stopped mid-try and started again
  EXPECT_EQ(due_ids(1, 200), std::vector<std::int64_t>{id});
  EXPECT_FALSE(begin_op_try(db_, 999, 0));
}

// A send's try never starts before its time, even for a pass that read its list earlier: the
// undo's time is the user's to the end.
TEST_F(Queue, NoTryStartsBeforeTheOpsTime) {
  std::int64_t id = enqueue_op_in_transaction(db_, 1, mail("in ten seconds"), 110);
  EXPECT_FALSE(begin_op_try(db_, id, 109));
  EXPECT_TRUE(cancel_op(db_, id));
  id = enqueue_op_in_transaction(db_, 1, mail("now"), 110);
  EXPECT_TRUE(begin_op_try(db_, id, 110));
}

// A try that stopped before the server did anything (sign-in needed) leaves the op as it was.
TEST_F(Queue, AnEndedTryLeavesTheOpUntouched) {
  std::int64_t id = enqueue_op_in_transaction(db_, 1, mail("later"), 100);
  ASSERT_TRUE(begin_op_try(db_, id, 100));
  end_op_try(db_, id);
  EXPECT_EQ(due_ids(1, 100), std::vector<std::int64_t>{id});
  EXPECT_EQ(count("SELECT attempts FROM ops"), 0);
  EXPECT_EQ(count("SELECT next_try_at FROM ops"), 100);
  EXPECT_TRUE(cancel_op(db_, id));
}

TEST_F(Queue, EnqueueInTransactionRefusesAnOpenTransaction) {
  db_.execute_batch("BEGIN");
  EXPECT_THROW(enqueue_op_in_transaction(db_, 1, mail("x"), 0), DbError);
  db_.execute_batch("ROLLBACK");
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 0);
}

TEST_F(Queue, ScheduledSends) {
  std::int64_t later = enqueue_op_in_transaction(db_, 2, mail("later"), 300);
  std::int64_t soon = enqueue_op_in_transaction(db_, 1, mail("soon"), 200);
  enqueue_op_in_transaction(db_, 1, mail("at the edge"), 100);
  std::int64_t tried = enqueue_op_in_transaction(db_, 1, mail("tried"), 250);
  delay_op(db_, tried, 260);
  enqueue_op(db_, 1, SetRead{{"a"}, true}, 400);
  db_.execute_batch(
      "INSERT INTO ops (account_id, kind, payload, next_try_at) "
      "VALUES (1, 'send', '{\"kind\":\"set-read\",\"messages\":[],\"read\":true}', 500),"
      "(1, 'send', 'garbage', 500)");
  auto sends = scheduled_sends(db_, 100);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0], (ScheduledSend{soon, 1, 200, "soon", {{"Ann", "ann@x.example"}}}));
  EXPECT_EQ(sends[1].id, later);
  EXPECT_EQ(sends[1].account_id, 2);
}

class LocalMoves : public Queue {
 protected:
  void SetUp() override {
    Queue::SetUp();
    inbox_ = add_folder(1, "INBOX", Role::Inbox);
    archive_ = add_folder(1, "Archive", Role::Archive);
    foreign_ = add_folder(2, "INBOX", Role::Inbox);
    store_message(db_,
                  std::vector{message(1, "a", "t", 100, inbox_), message(1, "b", "t", 200, inbox_),
                              message(2, "c", "u", 300, foreign_)});
  }
  std::vector<std::string> queued_moves() {
    std::vector<std::string> payloads;
    Statement s = db_.prepare("SELECT payload FROM ops WHERE kind = 'move' ORDER BY id");
    while (s.step()) payloads.push_back(s.column_text(0));
    return payloads;
  }
  std::int64_t inbox_ = 0, archive_ = 0, foreign_ = 0;
};

TEST_F(LocalMoves, AQueuedMoveAndItsLocalUndo) {
  std::int64_t a = message_id(1, "a"), b = message_id(1, "b");
  std::vector<std::int64_t> ids{a, 999, b};
  change_message_folders(db_, ids, inbox_, archive_);
  EXPECT_EQ(
      count("SELECT count(*) FROM message_folders WHERE folder_id = " + std::to_string(archive_)),
      2);
  EXPECT_EQ(count("SELECT folder_id FROM conversation_folders WHERE conversation_id = "
                  "(SELECT conversation_id FROM messages WHERE id = " +
                  std::to_string(a) + ")"),
            archive_);
  move_message_locally(db_, Moved{{a, b}, inbox_, archive_});
  EXPECT_EQ(
      count("SELECT count(*) FROM message_folders WHERE folder_id = " + std::to_string(inbox_)), 2);
  EXPECT_EQ(queued_moves(),
            (std::vector<std::string>{
                R"({"kind":"move","messages":["a","b"],"remove":["INBOX"],"add":["Archive"]})",
                R"({"kind":"move","messages":["a","b"],"remove":["Archive"],"add":["INBOX"]})"}));
  EXPECT_EQ(count("SELECT count(*) FROM ops WHERE next_try_at = 0 AND account_id = 1"), 2);
}

TEST_F(LocalMoves, UnknownMessagesQueueNothingAndMissingFoldersChangeNothing) {
  std::vector<std::int64_t> unknown{998, 999};
  change_message_folders(db_, unknown, inbox_, archive_);
  EXPECT_TRUE(queued_moves().empty());
  std::vector<std::int64_t> known{message_id(1, "a")};
  EXPECT_THROW(change_message_folders(db_, known, inbox_, 12345), DbError);
  EXPECT_EQ(
      count("SELECT count(*) FROM message_folders WHERE folder_id = " + std::to_string(inbox_)), 2);
  EXPECT_TRUE(queued_moves().empty());
}

TEST_F(LocalMoves, AMessageNotInTheSourceIsStillAddedAndNamed) {
  std::vector<std::int64_t> known{message_id(1, "a")};
  change_message_folders(db_, known, archive_, inbox_);
  EXPECT_EQ(queued_moves(),
            std::vector<std::string>{
                R"({"kind":"move","messages":["a"],"remove":["Archive"],"add":["INBOX"]})"});
}

// A tampered or stale undo record must not move mail between accounts.
TEST_F(LocalMoves, FoldersAndMessagesOfAnotherAccountAreRefused) {
  std::vector<std::int64_t> mine{message_id(1, "a")};
  std::vector<std::int64_t> theirs{message_id(2, "c")};
  EXPECT_THROW(change_message_folders(db_, mine, inbox_, foreign_), DbError);
  EXPECT_THROW(change_message_folders(db_, theirs, inbox_, archive_), DbError);
  EXPECT_THROW(move_message_locally(db_, Moved{mine, foreign_, inbox_}), DbError);
  EXPECT_TRUE(queued_moves().empty());
  EXPECT_EQ(
      count("SELECT count(*) FROM message_folders WHERE folder_id = " + std::to_string(foreign_)),
      1);
}

TEST_F(LocalMoves, AMoveIntoTheFolderTheMailIsInChangesNothing) {
  std::vector<std::int64_t> known{message_id(1, "a")};
  change_message_folders(db_, known, inbox_, inbox_);
  EXPECT_TRUE(queued_moves().empty());
  EXPECT_EQ(
      count("SELECT count(*) FROM message_folders WHERE folder_id = " + std::to_string(inbox_)), 2);
}

TEST_F(LocalMoves, FolderLookUps) {
  EXPECT_EQ(get_folder_remote_id(db_, archive_), "Archive");
  EXPECT_EQ(get_folder_account(db_, foreign_), 2);
  EXPECT_THROW(get_folder_remote_id(db_, 999), DbError);
  EXPECT_THROW(get_folder_account(db_, 999), DbError);
}

}  // namespace
}  // namespace envelark::store

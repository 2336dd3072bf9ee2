// Tests of the store's half of the message actions: each change and its ops together.
#include "mail-store/mail_actions.h"

#include <gtest/gtest.h>

#include "mail-store/ingest.h"
#include "mail-store/queue.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using testing::scalar_int;

// Gives each test two accounts: the first holds the mail, the second supplies a folder and a place
// for ops that the first account's actions must refuse to touch.
class MailActions : public testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(1, "me@home.example");
    add_account(2, "other@home.example");
    inbox_ = add_folder(1, "INBOX", Role::Inbox);
    sent_ = add_folder(1, "Sent", Role::Sent);
    snoozed_ = add_folder(1, "Snoozed", Role::Custom);
    foreign_ = add_folder(2, "INBOX", Role::Inbox);
  }
  // Stores messages of thread "t": (remote id, sent_at, folder, unread, flagged).
  struct Wanted {
    // Unread and unflagged unless stated, so {"a", 100, inbox_} is an unread message.
    const char* remote_id;
    std::int64_t sent_at;
    std::int64_t folder;
    bool unread = true;
    bool flagged = false;
  };
  // Puts the messages under one thread key so that they form a single conversation, whose id it
  // returns. The flagging test relies on later entries getting greater ids.
  std::int64_t thread(std::initializer_list<Wanted> wanted) {
    std::vector<NewMessage> messages;
    for (const Wanted& want : wanted) {
      NewMessage m = message(1, want.remote_id, "t", want.sent_at, want.folder);
      m.unread = want.unread;
      m.flagged = want.flagged;
      messages.push_back(std::move(m));
    }
    store_message(db_, messages);
    return conversation();
  }
  // Finds the conversation through message "a", so a list given to thread() has to include one
  // with that remote id.
  std::int64_t conversation() {
    return count("SELECT conversation_id FROM messages WHERE remote_id = 'a'");
  }
  std::int64_t count(const std::string& sql) { return scalar_int(db_, sql); }
  // The queued ops as "kind payload @next_try_at", in id order.
  std::vector<std::string> ops() {
    std::vector<std::string> rows;
    // The kind needs no column of its own here, as the payload JSON already carries it.
    Statement s = db_.prepare("SELECT payload, next_try_at FROM ops ORDER BY id");
    while (s.step()) rows.push_back(s.column_text(0) + " @" + std::to_string(s.column_int(1)));
    return rows;
  }
  // Counts messages of any conversation in the folder, so it suits tests that store a single
  // thread.
  std::int64_t in_folder(std::int64_t folder) {
    return count("SELECT count(*) FROM message_folders WHERE folder_id = " +
                 std::to_string(folder));
  }
  std::int64_t inbox_ = 0, sent_ = 0, snoozed_ = 0, foreign_ = 0;
};

TEST_F(MailActions, ReadAndUnreadQueueOnlyTheMessagesThatChange) {
  // Only "b" starts out read, so marking unread changes "b" alone and marking read then changes
  // all three. "c" lies in Sent to show that the action covers the conversation across folders.
  const std::int64_t c = thread({{"a", 100, inbox_}, {"b", 200, inbox_, false}, {"c", 300, sent_}});
  // The 1 is the account id, not a number of changed messages.
  EXPECT_EQ(set_conversation_read(db_, c, false), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE unread = 1"), 3);
  EXPECT_EQ(count("SELECT unread_count FROM conversations"), 3);
  EXPECT_EQ(set_conversation_read(db_, c, true), 1);
  EXPECT_EQ(set_conversation_read(db_, c, true), 1);  // nothing left to change: nothing queued
  EXPECT_EQ(count("SELECT unread_count FROM conversations"), 0);
  // Three calls leave two ops, both due at 0, which means at once.
  EXPECT_EQ(ops(), (std::vector<std::string>{
                       R"({"kind":"set-read","messages":["b"],"read":false} @0)",
                       R"({"kind":"set-read","messages":["a","b","c"],"read":true} @0)"}));
}

TEST_F(MailActions, FlaggingTakesTheNewestAndClearingTakesEveryFlagged) {
  // "b" and "c" share their time: the greater id is the newest.
  const std::int64_t c =
      thread({{"a", 100, inbox_, true, true}, {"b", 200, inbox_}, {"c", 200, inbox_}});
  EXPECT_EQ(set_conversation_flagged(db_, c, true), 1);
  EXPECT_EQ(count("SELECT flagged FROM messages WHERE remote_id = 'c'"), 1);
  EXPECT_EQ(count("SELECT flagged FROM messages WHERE remote_id = 'b'"), 0);
  // "a" was flagged from the start: flagging the newest message leaves older flags alone, which is
  // why the clearing op below names both "a" and "c".
  EXPECT_EQ(count("SELECT flagged FROM messages WHERE remote_id = 'a'"), 1);
  EXPECT_EQ(count("SELECT flagged FROM conversations"), 1);
  set_conversation_flagged(db_, c, true);  // flagged already: queued again all the same
  set_conversation_flagged(db_, c, false);
  set_conversation_flagged(db_, c, false);  // none flagged: nothing queued
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE flagged = 1"), 0);
  EXPECT_EQ(count("SELECT flagged FROM conversations"), 0);
  // Four calls leave three ops, since the second clearing finds nothing flagged.
  EXPECT_EQ(ops(), (std::vector<std::string>{
                       R"({"kind":"set-flagged","messages":["c"],"flagged":true} @0)",
                       R"({"kind":"set-flagged","messages":["c"],"flagged":true} @0)",
                       R"({"kind":"set-flagged","messages":["a","c"],"flagged":false} @0)"}));
}

TEST_F(MailActions, AnUnknownConversationOrFolderChangesNothing) {
  thread({{"a", 100, inbox_}});
  EXPECT_THROW(set_conversation_read(db_, 999, true), DbError);
  EXPECT_THROW(set_conversation_flagged(db_, 999, true), DbError);
  EXPECT_THROW(mark_folder_read(db_, 999), DbError);
  // The folders are valid here, so the unknown conversation alone causes the failure.
  EXPECT_THROW(snooze_conversation(db_, 999, inbox_, snoozed_, 50), DbError);
  EXPECT_TRUE(ops().empty());
  // Still unread, so the failed calls have not touched the one message that exists.
  EXPECT_EQ(count("SELECT unread FROM messages"), 1);
}

TEST_F(MailActions, MarkingAFolderReadQueuesChunksAndLeavesOtherFolders) {
  std::vector<NewMessage> messages;
  // Each message gets its own thread. With "both" added below, the inbox holds 1002 unread
  // messages, two more than two full chunks.
  for (int i = 0; i < 1001; ++i)
    messages.push_back(message(1, "m" + std::to_string(i), "n" + std::to_string(i), i, inbox_));
  // One message in both folders, and its conversation's other message only in Sent.
  NewMessage both = message(1, "both", "t", 5000, inbox_);
  both.folder_ids.push_back(sent_);
  messages.push_back(both);
  messages.push_back(message(1, "elsewhere", "t", 4000, sent_));
  store_message(db_, messages);

  EXPECT_EQ(mark_folder_read(db_, inbox_), 1);
  // The one left is "elsewhere", which is not in the inbox.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE unread = 1"), 1);
  EXPECT_EQ(count("SELECT unread FROM messages WHERE remote_id = 'elsewhere'"), 1);
  // The conversation goes from two unread to one, which shows that its count is worked out again
  // from its messages rather than set to zero.
  EXPECT_EQ(count("SELECT unread_count FROM conversations c JOIN messages m "
                  "ON m.conversation_id = c.id WHERE m.remote_id = 'both'"),
            1);
  // Compares the lengths of the message lists instead of the payloads, which would run to hundreds
  // of ids. json_extract gives a JSON true as 1.
  Statement sizes = db_.prepare(
      "SELECT json_array_length(payload, '$.messages'), json_extract(payload, '$.read') "
      "FROM ops ORDER BY id");
  std::vector<std::int64_t> chunks;
  while (sizes.step()) {
    chunks.push_back(sizes.column_int(0));
    EXPECT_EQ(sizes.column_int(1), 1);
  }
  EXPECT_EQ(chunks, (std::vector<std::int64_t>{500, 500, 2}));
  mark_folder_read(db_, inbox_);  // nothing unread left: nothing more queued
  EXPECT_EQ(ops().size(), 3u);
}

TEST_F(MailActions, ASnoozeMovesWhatIsInTheSourceAndQueuesItsReturnWithIt) {
  // "c" is only in Sent, so the snooze from the inbox must leave it where it is.
  const std::int64_t c = thread({{"a", 100, inbox_}, {"b", 200, inbox_}, {"c", 300, sent_}});
  Snoozed snoozed = snooze_conversation(db_, c, inbox_, snoozed_, 5000);
  EXPECT_EQ(snoozed.moved.message_ids.size(), 2u);
  EXPECT_EQ(snoozed.moved.from, inbox_);
  EXPECT_EQ(snoozed.moved.to, snoozed_);
  ASSERT_EQ(snoozed.back.size(), 2u);
  EXPECT_EQ(in_folder(inbox_), 0);
  EXPECT_EQ(in_folder(snoozed_), 2);
  EXPECT_EQ(in_folder(sent_), 1);
  // The first op comes from the folder move itself and is due at once; the other two are the
  // return, due at 5000.
  EXPECT_EQ(
      ops(),
      (std::vector<std::string>{
          R"({"kind":"move","messages":["a","b"],"remove":["INBOX"],"add":["Snoozed"]} @0)",
          R"({"kind":"move","messages":["a","b"],"remove":["Snoozed"],"add":["INBOX"]} @5000)",
          R"({"kind":"set-read","messages":["a","b"],"read":false} @5000)"}));
  // Op ids rise as ops are queued, so the mark-unread, queued last, has the greatest.
  EXPECT_EQ(count("SELECT max(id) FROM ops"), snoozed.back[1]);

  // Nothing of it in the source, or a snooze from the Snoozed folder itself: nothing queued.
  for (std::int64_t from : {inbox_, snoozed_}) {
    // The first round finds the inbox already emptied by the snooze above; the second has the same
    // source and destination.
    Snoozed nothing = snooze_conversation(db_, c, from, snoozed_, 6000);
    EXPECT_TRUE(nothing.back.empty());
  }
  EXPECT_EQ(ops().size(), 3u);
  // Another account's folder is refused before anything moves.
  EXPECT_THROW(snooze_conversation(db_, c, sent_, foreign_, 6000), DbError);
  // The foreign folder is tried as the source here and as the destination just before, so both
  // ownership checks are exercised.
  EXPECT_THROW(snooze_conversation(db_, c, foreign_, snoozed_, 6000), DbError);
  EXPECT_EQ(in_folder(sent_), 1);
  EXPECT_EQ(ops().size(), 3u);
}

TEST_F(MailActions, UndoingASnoozeTakesBothReturnOpsOrNothing) {
  const std::int64_t c = thread({{"a", 100, inbox_}, {"b", 200, inbox_}});
  Snoozed snoozed = snooze_conversation(db_, c, inbox_, snoozed_, 5000);
  EXPECT_TRUE(undo_snooze(db_, snoozed));
  EXPECT_EQ(in_folder(inbox_), 2);
  EXPECT_EQ(in_folder(snoozed_), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ops WHERE next_try_at = 5000"), 0);
  // One is the snooze's own move and the other the undo's move back; the undo withdraws only the
  // two return ops.
  EXPECT_EQ(count("SELECT count(*) FROM ops WHERE kind = 'move' AND next_try_at = 0"), 2);
  EXPECT_FALSE(undo_snooze(db_, snoozed));  // its ops are gone
  EXPECT_EQ(in_folder(inbox_), 2);

  // The return move tried once, or being tried: too late, and the mark-unread stays too.
  for (const char* tried : {"attempts = 1", "started_at = 1"}) {
    // Each round needs the messages back in the inbox: the undo above sees to that for the first
    // round, and the end of the loop for the second.
    Snoozed again = snooze_conversation(db_, c, inbox_, snoozed_, 7000);
    // Alters the op's row directly to imitate an attempt made or begun. Only the return move is
    // touched; the mark-unread could still be withdrawn.
    db_.prepare(std::string("UPDATE ops SET ") + tried + " WHERE id = ?1")
        .bind(1, again.back[0])
        .run();
    EXPECT_FALSE(undo_snooze(db_, again)) << tried;
    // Both ops must survive, since withdrawing one without the other would split the return.
    EXPECT_EQ(count("SELECT count(*) FROM ops WHERE id IN (" + std::to_string(again.back[0]) + "," +
                    std::to_string(again.back[1]) + ")"),
              2);
    EXPECT_EQ(in_folder(snoozed_), 2);
    db_.execute_batch("DELETE FROM ops");
    // Without this the next snooze would move nothing, and back[0] would not exist.
    move_message_locally(db_, again.moved);
  }
}

// A record the page hands back can only withdraw the return ops of its own account.
TEST_F(MailActions, AnUndoRecordNeverWithdrawsOtherOps) {
  const std::int64_t c = thread({{"a", 100, inbox_}});
  Snoozed snoozed = snooze_conversation(db_, c, inbox_, snoozed_, 5000);
  OutgoingMail mail;
  mail.to = {{std::nullopt, "ann@x.example"}};
  // Belongs to the right account but is a send, so it fails the kind check where a "move" is
  // expected.
  const std::int64_t send = enqueue_op_in_transaction(db_, 1, mail, 9000);
  // Has the kind expected in second place but belongs to account 2, so it fails the account check
  // instead.
  const std::int64_t foreign_read = enqueue_op(db_, 2, SetRead{{"z"}, false}, 9000);
  // In turn: a wrong kind in first place, a foreign op in second place after a valid first, and
  // one id too many. In the second case the return move is withdrawn and must come back with the
  // rollback.
  for (std::vector<std::int64_t> back : std::vector<std::vector<std::int64_t>>{
           {send, snoozed.back[1]},
           {snoozed.back[0], foreign_read},
           {snoozed.back[0], snoozed.back[1], snoozed.back[1]}}) {
    Snoozed tampered = snoozed;
    tampered.back = back;
    EXPECT_FALSE(undo_snooze(db_, tampered));
  }
  // The snooze's three ops, the send and the foreign set-read are all still there.
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 5);
  EXPECT_EQ(in_folder(snoozed_), 1);
  // An empty record moves what it names back.
  Snoozed bare = snoozed;
  bare.back.clear();
  EXPECT_TRUE(undo_snooze(db_, bare));
  EXPECT_EQ(in_folder(inbox_), 1);
}

TEST_F(MailActions, FoldersAreFoundByNameWithoutRegardToCase) {
  const std::int64_t theirs = add_folder(2, "x-snoozed", Role::Custom);
  // The two stored names differ in case from each other and from the name looked up, so a match
  // can't come from equal spelling.
  db_.prepare("UPDATE folders SET name = 'SNOOZED' WHERE id = ?1").bind(1, theirs).run();
  db_.prepare("UPDATE folders SET name = 'snoozed' WHERE id = ?1").bind(1, snoozed_).run();
  EXPECT_EQ(find_folder_by_name(db_, 1, "Snoozed"), snoozed_);
  EXPECT_EQ(find_folder_by_name(db_, 2, "Snoozed"), theirs);
  // Has no folders, so a hit here would have to come from another account.
  add_account(3, "third@home.example");
  EXPECT_EQ(find_folder_by_name(db_, 3, "Snoozed"), std::nullopt);
}

}  // namespace
}  // namespace envelark::store

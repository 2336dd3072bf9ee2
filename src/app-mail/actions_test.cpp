// The message actions through the dispatcher, as the page calls them, against a store.
#include "app-mail/actions.h"

#include <gtest/gtest.h>

#include "app/command_test.h"
#include "mail-store/ingest.h"
#include "mail-store/test_support.h"

namespace envelark::app {
namespace {

using store::testing::scalar_int;

// Runs the mail action commands (moves, read and flag changes, snoozes and their undos) by name
// with raw JSON, then checks the answer text and the rows left in the store. The fixture builds
// one conversation of three messages, two in the inbox and one in Sent, and a second account that
// serves as the wrong side of a move. A test calls a command, reads the tables back through the
// state's writer, and often feeds the answer into the matching undo. The ops table matters as much
// as the folders: a refused or empty action has to leave it as it was.
class ActionsTest : public CommandTest {
 protected:
  void SetUp() override {
    AppState& state = place_state();
    auto writer = state.writer->lock();
    // Account 2 gets a single folder and no mail. It is there so that a move can name a folder of
    // another account.
    for (int account : {1, 2}) {
      writer
          ->prepare(
              "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
              "VALUES (?1, 'Home', ?2, 'imap', 'h', 1, 1)")
          .bind_all(account, "me" + std::to_string(account) + "@home.example")
          .run();
    }
    inbox_ = folder(*writer, 1, "INBOX", "inbox");
    sent_ = folder(*writer, 1, "Sent", "sent");
    archive_ = folder(*writer, 1, "Archive", "archive");
    other_inbox_ = folder(*writer, 2, "INBOX", "inbox");
    // All three share the thread id "t", so they land in one conversation. Account 1 has no spam,
    // trash or snooze folder, and several refusals below rely on that.
    std::vector<store::NewMessage> messages{
        message(1, "a", 100, inbox_), message(1, "b", 200, inbox_), message(1, "c", 300, sent_)};
    store::store_message(*writer, messages);
    // SetUp already holds the writer here, so it queries through that connection instead of
    // count(), which takes the lock itself.
    conversation_ =
        scalar_int(*writer, "SELECT conversation_id FROM messages WHERE remote_id = 'a'");
  }
  static std::int64_t folder(store::Connection& db, std::int64_t account, std::string remote,
                             std::string role) {
    // ?2 is bound once and used twice, so a folder's name starts out equal to its remote id.
    db.prepare("INSERT INTO folders (account_id, remote_id, role, name) VALUES (?1, ?2, ?3, ?2)")
        .bind_all(account, remote, role)
        .run();
    // Has to follow the insert on the same connection, since another insert would replace the
    // rowid.
    return db.last_insert_rowid();
  }
  static store::NewMessage message(std::int64_t account, std::string remote_id,
                                   std::int64_t sent_at, std::int64_t folder) {
    store::NewMessage m;
    m.account_id = account;
    m.remote_id = std::move(remote_id);
    m.thread_id = "t";
    m.folder_ids = {folder};
    m.from_email = "pat@sender.example";
    m.subject = "Hello";
    m.sent_at = sent_at;
    m.unread = true;
    return m;
  }
  // Takes the writer for one query. A test that locks the writer itself closes that block before
  // it calls this or a command.
  std::int64_t count(const std::string& sql) {
    auto writer = app_.states().get<AppState>().writer->lock();
    return scalar_int(*writer, sql);
  }
  std::string text(const std::string& sql) {
    auto writer = app_.states().get<AppState>().writer->lock();
    store::Statement s = writer->prepare(sql);
    return s.step() ? s.column_text(0) : "<none>";
  }
  // The fields are bare JSON members without braces, and at least one is needed because the comma
  // is written regardless. For conversation 1, "read":true becomes {"id":1,"read":true}.
  std::string args(std::string_view fields) {
    return "{\"id\":" + std::to_string(conversation_) + "," + std::string(fields) + "}";
  }
  // Counts messages, not conversations: the fixture starts with 2 in the inbox and 1 in Sent.
  std::int64_t in_folder(std::int64_t folder) {
    return count("SELECT count(*) FROM message_folders WHERE folder_id = " +
                 std::to_string(folder));
  }
  std::int64_t inbox_ = 0, sent_ = 0, archive_ = 0, other_inbox_ = 0, conversation_ = 0;
};

TEST_F(ActionsTest, ArchiveMovesWhatIsInTheViewAndUndoBringsItBack) {
  Answer moved =
      call("move_to_role", args(R"("view":{"kind":"role","role":"inbox"},"role":"archive")"));
  ASSERT_TRUE(moved.ok) << moved.text;
  const std::string a = std::to_string(count("SELECT id FROM messages WHERE remote_id = 'a'"));
  const std::string b = std::to_string(count("SELECT id FROM messages WHERE remote_id = 'b'"));
  // The answer is the undo record: the row ids of what moved, then the source and target folder
  // ids. Message c is absent because the view was the inbox.
  EXPECT_EQ(moved.text, "{\"messageIds\":[" + a + "," + b + "],\"from\":" + std::to_string(inbox_) +
                            ",\"to\":" + std::to_string(archive_) + "}");
  EXPECT_EQ(in_folder(archive_), 2);
  EXPECT_EQ(in_folder(sent_), 1);  // the reply in Sent stays
  // The conversation's own folder list has to follow its messages: the inbox drops out and Archive
  // comes in. The inner ORDER BY fixes the order, and sent_ comes first as it was inserted before
  // archive_.
  EXPECT_EQ(text("SELECT group_concat(folder_id) FROM (SELECT folder_id FROM conversation_folders "
                 "ORDER BY folder_id)"),
            std::to_string(sent_) + "," + std::to_string(archive_));
  // The queued op names messages and folders by remote id, while the answer to the page uses row
  // ids.
  EXPECT_EQ(text("SELECT payload FROM ops"),
            R"({"kind":"move","messages":["a","b"],"remove":["INBOX"],"add":["Archive"]})");

  // The move's answer goes back word for word as the "moved" argument.
  Answer undone = call("undo_move", "{\"moved\":" + moved.text + "}");
  EXPECT_EQ(undone.text, "null");
  EXPECT_EQ(in_folder(inbox_), 2);
  // Descending order picks the newest op, which mirrors the first with remove and add swapped.
  EXPECT_EQ(text("SELECT payload FROM ops ORDER BY id DESC"),
            R"({"kind":"move","messages":["a","b"],"remove":["Archive"],"add":["INBOX"]})");

  // Once the server has carried a move out, its copy comes back as other rows: an undo then
  // finds nothing to put back and says so rather than answering as if it had.
  const std::int64_t ops_before = count("SELECT count(*) FROM ops");
  // The record still holds the old row ids, so deleting those rows is enough to leave the undo
  // without a message to find.
  app_.states().get<AppState>().writer->lock()->execute_batch(
      "DELETE FROM messages WHERE remote_id IN ('a', 'b')");
  Answer late = call("undo_move", "{\"moved\":" + moved.text + "}");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.text,
            "Too late to undo: the server has moved it already. It's in the folder it went to.");
  EXPECT_EQ(count("SELECT count(*) FROM ops"), ops_before);
}

TEST_F(ActionsTest, UndoOfAMoveThatMovedNothingAnswersNull) {
  // Archiving from Flagged mail that isn't in the inbox, and a move into the folder the mail
  // is in: nothing went anywhere, so the undo has nothing to do and says nothing.
  const std::string flagged_archive = "{\"kind\":\"flagged\"}";
  const std::string sent_view = "{\"kind\":\"folder\",\"id\":" + std::to_string(sent_) + "}";
  // Empties the inbox first: a and b are now in Archive and c is still in Sent. The flagged view
  // stands for the inbox, so the first move below finds nothing to take.
  ASSERT_TRUE(
      call("move_to_role", args(R"("view":{"kind":"role","role":"inbox"},"role":"archive")")).ok);
  const std::vector<std::string> moves{
      args("\"view\":" + flagged_archive + ",\"to\":" + std::to_string(archive_)),
      args("\"view\":" + sent_view + ",\"to\":" + std::to_string(sent_)),
  };
  for (const std::string& fields : moves) {
    Answer moved = call("move_to_folder", fields);
    ASSERT_TRUE(moved.ok) << moved.text;
    // Read after the move and before the undo, so the comparison covers the undo alone.
    const std::int64_t ops_before = count("SELECT count(*) FROM ops");
    Answer undone = call("undo_move", "{\"moved\":" + moved.text + "}");
    EXPECT_TRUE(undone.ok) << fields;
    EXPECT_EQ(undone.text, "null") << fields;
    EXPECT_EQ(count("SELECT count(*) FROM ops"), ops_before) << fields;
  }
  // An empty record must not reverse the earlier archive: a and b are still where that first call
  // put them.
  EXPECT_EQ(in_folder(archive_), 2);
  EXPECT_EQ(in_folder(sent_), 1);
}

TEST_F(ActionsTest, MovesFromOtherViewsAndTheirRefusals) {
  const std::string folder_view = "{\"kind\":\"folder\",\"id\":" + std::to_string(sent_) + "}";
  // The answer is the whole reply text, whether a record or an error, so one table can hold
  // successes and refusals.
  struct Case {
    std::string command, fields, answer;
  };
  // The order matters: the first case empties the inbox and the second relies on that. The message
  // ids are read while the table is built, before any case runs.
  const std::vector<Case> cases{
      // The flagged view stands for the inbox.
      {"move_to_folder", R"("view":{"kind":"flagged"},"to":)" + std::to_string(archive_),
       "{\"messageIds\":[" +
           std::to_string(count("SELECT id FROM messages WHERE remote_id = 'a'")) + "," +
           std::to_string(count("SELECT id FROM messages WHERE remote_id = 'b'")) +
           "],\"from\":" + std::to_string(inbox_) + ",\"to\":" + std::to_string(archive_) + "}"},
      // Nothing left in the inbox: an empty record, nothing queued.
      {"move_to_role", R"("view":{"kind":"role","role":"inbox"},"role":"archive")",
       "{\"messageIds\":[],\"from\":" + std::to_string(inbox_) +
           ",\"to\":" + std::to_string(archive_) + "}"},
      {"move_to_role", R"("view":{"kind":"role","role":"inbox"},"role":"spam")",
       "This account doesn't have that folder."},
      {"move_to_role", R"("view":{"kind":"role","role":"trash"},"role":"archive")",
       "This account doesn't have that folder."},
      {"move_to_folder", "\"view\":" + folder_view + ",\"to\":" + std::to_string(other_inbox_),
       "Mail can't be moved between accounts."},
      {"move_to_folder",
       "\"view\":{\"kind\":\"folder\",\"id\":" + std::to_string(other_inbox_) +
           "},\"to\":" + std::to_string(archive_),
       "Mail can't be moved between accounts."},
      {"move_to_folder", "\"view\":" + folder_view + ",\"to\":999",
       "Something went wrong. Try again."},
      {"move_to_folder", R"("view":{"kind":"Folder","id":7},"to":1)",
       "invalid args `view` for command `move_to_folder`: unknown variant `Folder`, expected one "
       "of `role`, `folder`, `flagged`"},
      {"move_to_role", R"("view":{"kind":"flagged"},"role":"Inbox")",
       "invalid args `role` for command `move_to_role`: unknown variant `Inbox`, expected one of "
       "`inbox`, `drafts`, `sent`, `archive`, `spam`, `trash`, `custom`"},
  };
  // The case's fields are printed on a mismatch, as several cases share a command and an answer.
  for (const Case& c : cases) EXPECT_EQ(call(c.command, args(c.fields)).text, c.answer) << c.fields;
  // Written out in full because args() would put in the fixture's conversation id.
  EXPECT_EQ(call("move_to_folder", R"({"id":999,"view":{"kind":"flagged"},"to":1})").text,
            "Something went wrong. Try again.");
  // Of all the calls so far only the first case moved anything, so it alone left an op.
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 1);
  EXPECT_EQ(in_folder(sent_), 1);

  // A move into the folder the mail is in changes nothing and asks nothing of the server.
  Answer same =
      call("move_to_folder", args("\"view\":" + folder_view + ",\"to\":" + std::to_string(sent_)));
  EXPECT_TRUE(same.ok) << same.text;
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 1);
  // A record lacking a field is refused while the arguments are read, and the message names the
  // missing field.
  EXPECT_EQ(call("undo_move", R"({"moved":{"messageIds":[1],"to":3}})").text,
            "invalid args `moved` for command `undo_move`: missing field `from`");
}

TEST_F(ActionsTest, ReadFlagAndFolderRead) {
  EXPECT_EQ(call("set_read", args(R"("read":true)")).text, "null");
  // One conversation exists, so this single value is its count: marking it read takes it from 3 to
  // 0.
  EXPECT_EQ(count("SELECT unread_count FROM conversations"), 0);
  EXPECT_EQ(call("set_read", args(R"("read":false)")).text, "null");
  EXPECT_EQ(call("set_flagged", args(R"("flagged":true)")).text, "null");
  // Message c is the newest and sits in Sent, so the flag isn't tied to the inbox.
  EXPECT_EQ(count("SELECT flagged FROM messages WHERE remote_id = 'c'"), 1);
  EXPECT_EQ(call("mark_folder_read", "{\"folderId\":" + std::to_string(inbox_) + "}").text, "null");
  // Reading the inbox marks a and b. Message c belongs to the same conversation but to another
  // folder, so it stays unread and the count below is 3 - 2 = 1.
  EXPECT_EQ(count("SELECT unread FROM messages WHERE remote_id = 'c'"), 1);
  EXPECT_EQ(count("SELECT unread_count FROM conversations"), 1);
  // One op for each of the four successful calls, in call order. The refusals that follow must not
  // add a fifth.
  EXPECT_EQ(text("SELECT group_concat(kind, ' ') FROM (SELECT kind FROM ops ORDER BY id)"),
            "set-read set-read set-flagged set-read");

  EXPECT_EQ(call("set_read", R"({"id":999,"read":true})").text, "Something went wrong. Try again.");
  EXPECT_EQ(call("mark_folder_read", R"({"folderId":999})").text,
            "Something went wrong. Try again.");
  EXPECT_EQ(call("set_flagged", args(R"("flagged":1)")).text,
            "invalid args `flagged` for command `set_flagged`: invalid type: integer `1`, "
            "expected a boolean");
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 4);
}

// A conversation left without messages goes with the recount; the change still counts as made.
TEST_F(ActionsTest, AConversationGoneWithTheChangeIsNoFailure) {
  {
    auto writer = app_.states().get<AppState>().writer->lock();
    // Inserted directly, as a conversation stored through store_message would have a message.
    writer->execute_batch(
        "INSERT INTO conversations (id, account_id, remote_thread_id) VALUES (500, 1, 'empty')");
  }
  EXPECT_EQ(call("set_read", R"({"id":500,"read":true})").text, "null");
  EXPECT_EQ(count("SELECT count(*) FROM conversations WHERE id = 500"), 0);
  // The first call removed the row, so the same id is now unknown and gets the ordinary refusal.
  EXPECT_EQ(call("set_flagged", R"({"id":500,"flagged":true})").text,
            "Something went wrong. Try again.");
}

TEST_F(ActionsTest, SnoozeIntoAKnownFolderAndTakeItBack) {
  {
    auto writer = app_.states().get<AppState>().writer->lock();
    folder(*writer, 1, "x-later", "custom");
    // Neither the remote id nor the role marks this folder as the snooze target, so the display
    // name is what the command has to go by.
    writer->execute_batch("UPDATE folders SET name = 'SNOOZED' WHERE remote_id = 'x-later'");
  }
  const std::int64_t snoozed = count("SELECT id FROM folders WHERE remote_id = 'x-later'");
  Answer answer = call("snooze", args(R"("view":{"kind":"role","role":"inbox"},"until":4000)"));
  ASSERT_TRUE(answer.ok) << answer.text;
  // The due time of 4000 given as "until" sets the returning move apart from the move into the
  // folder, which is also of kind move.
  const std::int64_t back_move =
      count("SELECT id FROM ops WHERE next_try_at = 4000 AND kind = 'move'");
  // The record ends with the ids of two waiting ops: the move back and, directly after it, the one
  // that marks the mail unread again. Only this tail is compared, so the search string starts at
  // "to".
  EXPECT_NE(
      answer.text.find(",\"to\":" + std::to_string(snoozed) + "},\"back\":[" +
                       std::to_string(back_move) + "," + std::to_string(back_move + 1) + "]}"),
      std::string::npos)
      << answer.text;
  EXPECT_EQ(in_folder(snoozed), 2);
  EXPECT_EQ(text("SELECT payload FROM ops WHERE id = " + std::to_string(back_move + 1)),
            R"({"kind":"set-read","messages":["a","b"],"read":false})");

  const std::string record = "{\"snoozed\":" + answer.text + "}";
  // The first undo reports true and puts the mail back. The second finds the ops already withdrawn
  // and reports false, not an error.
  EXPECT_EQ(call("undo_snooze", record).text, "true");
  EXPECT_EQ(in_folder(inbox_), 2);
  EXPECT_EQ(call("undo_snooze", record).text, "false");
  EXPECT_EQ(call("undo_snooze", R"({"snoozed":{"moved":{"messageIds":[],"from":1,"to":2}}})").text,
            "invalid args `snoozed` for command `undo_snooze`: missing field `back`");
}

TEST_F(ActionsTest, ASnoozeNeedingTheServerWithoutASignInChangesNothing) {
  // No folder here can take snoozed mail, so the snooze would need the server, and the account has
  // no sign-in.
  EXPECT_EQ(call("snooze", args(R"("view":{"kind":"role","role":"inbox"},"until":1)")).text,
            "This account needs you to sign in again.");
  // A view whose folder is missing is refused with its own message, ahead of the sign-in.
  EXPECT_EQ(call("snooze", args(R"("view":{"kind":"role","role":"spam"},"until":1)")).text,
            "This account doesn't have that folder.");
  EXPECT_EQ(in_folder(inbox_), 2);
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 0);
  // The four folders of SetUp, three for account 1 and one for account 2: a failed snooze leaves
  // no new one behind.
  EXPECT_EQ(count("SELECT count(*) FROM folders"), 4);
}

}  // namespace
}  // namespace envelark::app

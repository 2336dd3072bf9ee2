// Tests of the sync bookkeeping and the look-ups.
#include "mail-store/lookups.h"

#include <gtest/gtest.h>

#include "mail-store/ingest.h"
#include "mail-store/ops.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using testing::scalar_int;

// Runs the look-ups against a store set up anew with two accounts: the first has an inbox and an
// archive, the second only an inbox. The second account's folder and messages are there to show
// that results and moves stay within one account. Tests store messages, find the ids given to them
// through the helpers, call the functions, and often count rows directly to see what was or was
// not written.
class Lookups : public testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(1, "me@home.example");
    add_account(2, "other@home.example");
    inbox_ = add_folder(1, "INBOX", Role::Inbox);
    archive_ = add_folder(1, "Archive", Role::Archive);
    foreign_ = add_folder(2, "INBOX", Role::Inbox);
  }
  // Throwing on a missing thread ends the test there, instead of letting it go on with an id that
  // means nothing.
  std::int64_t conversation(std::string_view thread) {
    Statement s = db_.prepare("SELECT id FROM conversations WHERE remote_thread_id = ?1");
    s.bind(1, thread);
    if (!s.step()) throw std::runtime_error("no conversation");
    return s.column_int(0);
  }
  std::int64_t count(const std::string& sql) { return scalar_int(db_, sql); }
  std::int64_t inbox_ = 0, archive_ = 0, foreign_ = 0;
};

TEST_F(Lookups, SyncStateRoundTrips) {
  EXPECT_EQ(get_sync_state(db_, 1), std::nullopt);
  EXPECT_EQ(set_sync_state(db_, 1, "{\"uid\":5}"), 1);
  EXPECT_EQ(get_sync_state(db_, 1), "{\"uid\":5}");
  EXPECT_EQ(set_sync_state(db_, 1, std::nullopt), 1);
  EXPECT_EQ(get_sync_state(db_, 1), std::nullopt);
  // Account 42 is never added: the write reports 0 rows, where the read below throws.
  EXPECT_EQ(set_sync_state(db_, 42, "x"), 0);
  // Caught by hand rather than with EXPECT_THROW, because the test also asks that the error be the
  // no-rows one and not any other DbError.
  try {
    get_sync_state(db_, 42);
    FAIL();
  } catch (const DbError& error) {
    EXPECT_TRUE(error.no_rows());
  }
}

TEST_F(Lookups, FirstSyncPositionRoundTrips) {
  EXPECT_EQ(get_first_sync_position(db_, 1), std::nullopt);
  EXPECT_EQ(set_first_sync_position(db_, 1, "p", "a"), 1);
  EXPECT_EQ(get_first_sync_position(db_, 1), (FirstSyncPosition{"p", "a"}));
  set_first_sync_position(db_, 1, "p", std::nullopt);
  EXPECT_EQ(get_first_sync_position(db_, 1), (FirstSyncPosition{"p", std::nullopt}));
  // A leftover `after` without a position must still read as none.
  set_first_sync_position(db_, 1, std::nullopt, "a");
  EXPECT_EQ(get_first_sync_position(db_, 1), std::nullopt);
  set_first_sync_position(db_, 1, std::nullopt, std::nullopt);
  // The getter cannot show that `after` was cleared, since a NULL position hides it, so the column
  // is counted directly. Both accounts count: the first was just cleared and the second never set.
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE first_sync_after IS NULL"), 2);
  EXPECT_EQ(set_first_sync_position(db_, 42, "p", "a"), 0);
  EXPECT_THROW(get_first_sync_position(db_, 42), DbError);
}

TEST_F(Lookups, AListingHeldAgainstTheStore) {
  store_message(db_, std::vector{message(1, "a", "t", 1, inbox_), message(1, "b", "t", 2, inbox_),
                                 message(2, "c", "u", 3, foreign_)});
  using V = std::vector<std::string>;
  // Sorted because the query behind `vanished` has no ORDER BY, so the order of the ids is not
  // promised.
  const auto vanished = [&](const V& present, EmptyListMeans when_empty) {
    auto ids = compare_with_listing(db_, 1, present, when_empty).vanished;
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(vanished(V{"a"}, EmptyListMeans::NothingKnown), V{"b"});
  EXPECT_EQ(vanished(V{"a", "b"}, EmptyListMeans::NothingKnown), V{});
  // Ids compare by case: "A" does not cover the stored "a", so both messages vanish.
  EXPECT_EQ(vanished(V{"A"}, EmptyListMeans::NothingKnown), (V{"a", "b"}));
  // Mended fault: an empty list vanishes every message only when the caller says the server
  // holds none; "nothing is known" keeps them all.
  EXPECT_EQ(vanished(V{}, EmptyListMeans::NothingKnown), V{});
  EXPECT_EQ(vanished(V{}, EmptyListMeans::NoneOnServer), (V{"a", "b"}));
  EXPECT_EQ(vanished(V{"x"}, EmptyListMeans::NoneOnServer), (V{"a", "b"}));

  // What the server lists and the store lacks, each once in the listing's order; another
  // account's message is not this account's.
  const auto unstored = [&](const V& present) {
    return compare_with_listing(db_, 1, present, EmptyListMeans::NoneOnServer).unstored;
  };
  EXPECT_EQ(unstored(V{"a", "b"}), V{});
  // z is listed twice and reported once, a is stored and left out, c is stored only for the other
  // account, and A differs from a by case.
  EXPECT_EQ(unstored(V{"z", "a", "c", "z", "A"}), (V{"z", "c", "A"}));
  EXPECT_EQ(unstored(V{}), V{});
}

TEST_F(Lookups, ConversationAccountAndRemoteIds) {
  auto a = message(1, "a", "t", 100, inbox_);
  auto b = message(1, "b", "t", 200, inbox_);
  b.unread = false;
  b.flagged = true;
  // b and c share the time 200, so only the id can decide which of them is newest.
  auto c = message(1, "c", "t", 200, inbox_);
  store_message(db_, std::vector{a, b, c});
  std::int64_t id = conversation("t");
  EXPECT_EQ(get_conversation_account(db_, id), 1);
  EXPECT_THROW(get_conversation_account(db_, 999), DbError);
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted(conversation_remote_ids(db_, RemoteIdSelection::Unread, id)), (V{"a", "c"}));
  EXPECT_EQ(conversation_remote_ids(db_, RemoteIdSelection::Read, id), V{"b"});
  EXPECT_EQ(conversation_remote_ids(db_, RemoteIdSelection::Flagged, id), V{"b"});
  EXPECT_EQ(conversation_remote_ids(db_, RemoteIdSelection::Newest, id), V{"c"});  // tie: id
  // An unknown conversation gives an empty list here, while get_conversation_account throws for
  // it.
  EXPECT_EQ(conversation_remote_ids(db_, RemoteIdSelection::Newest, 999), V{});
}

TEST_F(Lookups, MovingAConversationQueuesOneMove) {
  auto a = message(1, "a", "t", 100, inbox_);
  // b is in the archive from the start, so the move must leave it out of both the undo record and
  // the queued operation.
  auto b = message(1, "b", "t", 200, archive_);
  auto c = message(1, "c", "t", 300, inbox_);
  store_message(db_, std::vector{a, b, c});
  std::int64_t id = conversation("t");
  Moved moved = move_conversation_messages(db_, id, inbox_, archive_);
  std::vector<std::int64_t> ids = moved.message_ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{message_id(1, "a"), message_id(1, "c")}));
  EXPECT_EQ(moved.from, inbox_);
  EXPECT_EQ(moved.to, archive_);
  // The two moved messages join b, which makes three.
  EXPECT_EQ(
      count("SELECT count(*) FROM message_folders WHERE folder_id = " + std::to_string(archive_)),
      3);
  // The conversation was in both folders before; with its last inbox message gone, only its
  // archive row may remain.
  EXPECT_EQ(count("SELECT count(*) FROM conversation_folders"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 1);
  Statement op = db_.prepare("SELECT account_id, kind, payload, next_try_at FROM ops");
  ASSERT_TRUE(op.step());
  EXPECT_EQ(op.column_int(0), 1);
  EXPECT_EQ(op.column_text(1), "move");
  auto payload = read_mail_op_json(op.column_text(2));
  ASSERT_TRUE(payload);
  const Move& move = std::get<Move>(*payload);
  EXPECT_EQ(move.messages.size(), 2u);
  // The queued operation names the folders as the server knows them, not by their local ids.
  EXPECT_EQ(move.remove, std::vector<std::string>{"INBOX"});
  EXPECT_EQ(move.add, std::vector<std::string>{"Archive"});
  EXPECT_EQ(op.column_int(3), 0);

  // Nothing left in the inbox: an empty record and no second op.
  Moved none = move_conversation_messages(db_, id, inbox_, archive_);
  EXPECT_TRUE(none.message_ids.empty());
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 1);
}

// Mended fault: a move into (or out of) a folder of another account would queue an op that
// names that account's folder to this account's server.
TEST_F(Lookups, MovesRefuseFoldersOfAnotherAccount) {
  store_message(db_, std::vector{message(1, "a", "t", 100, inbox_)});
  std::int64_t id = conversation("t");
  // The three calls cover a foreign target, a foreign source and a folder that does not exist.
  EXPECT_THROW(move_conversation_messages(db_, id, inbox_, foreign_), DbError);
  EXPECT_THROW(move_conversation_messages(db_, id, foreign_, inbox_), DbError);
  EXPECT_THROW(move_conversation_messages(db_, id, inbox_, 999), DbError);
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 0);
  EXPECT_EQ(
      count("SELECT count(*) FROM message_folders WHERE folder_id = " + std::to_string(inbox_)), 1);
  // Autocommit being on shows that the refused moves left no transaction open.
  EXPECT_TRUE(db_.autocommit());
}

TEST_F(Lookups, ThreadReferences) {
  auto m = message(1, "a", "t", 100, inbox_);
  m.rfc_id = "a@x";
  m.references = {"x", "y"};
  store_message(db_, std::vector{m});
  std::int64_t id = conversation("t");
  using V = std::vector<std::string>;
  // The parent's own id comes last in references and alone in in_reply_to.
  EXPECT_EQ(get_thread_references(db_, id), (ThreadReferences{V{"a@x"}, V{"x", "y", "a@x"}}));
  // Without an id of its own the newest message still passes on the references it has.
  db_.execute_batch("UPDATE messages SET rfc_id = NULL");
  EXPECT_EQ(get_thread_references(db_, id), (ThreadReferences{V{}, V{"x", "y"}}));
  // References that are not JSON count as an empty list, so a reply still carries the parent's id.
  db_.execute_batch("UPDATE messages SET rfc_id = 'a', rfc_references = 'not json'");
  EXPECT_EQ(get_thread_references(db_, id), (ThreadReferences{V{"a"}, V{"a"}}));
  EXPECT_EQ(get_thread_references(db_, 999), ThreadReferences{});
}

TEST_F(Lookups, AttachmentBlob) {
  auto m = message(1, "a", "t", 100, inbox_);
  m.attachments = {{"r.pdf", "application/pdf", 5, "b:2:a", std::nullopt}};
  store_message(db_, std::vector{m});
  std::int64_t id = count("SELECT id FROM attachments");
  EXPECT_EQ(get_attachment_blob(db_, id), (AttachmentBlob{1, "b:2:a", "r.pdf", "application/pdf"}));
  EXPECT_EQ(get_attachment_blob(db_, 999), std::nullopt);
  // A missing reference and an empty one must fail alike.
  for (const char* none : {"NULL", "''"}) {
    db_.execute_batch(std::string("UPDATE attachments SET blob_ref = ") + none);
    EXPECT_THROW(get_attachment_blob(db_, id), DbError) << none;
  }
}

TEST_F(Lookups, OlderMessagesPages) {
  std::vector<NewMessage> batch;
  for (int i = 0; i < 250; ++i) {
    // Halving i gives each pair of neighbours the same second: m248 and m249 both get 1124. Odd
    // messages have cleaned HTML and even ones have no body, which makes 125 of each.
    auto m = message(1, "m" + std::to_string(i), "t" + std::to_string(i), 1000 + i / 2, inbox_);
    if (i % 2) {
      m.sanitised_html = "<p>x</p>";
    } else {
      m.text.reset();  // no body row at all
    }
    batch.push_back(std::move(m));
  }
  store_message(db_, batch);
  // Newer than everything in account 1, so it would head the first page if the account filter
  // failed.
  store_message(db_, std::vector{message(2, "x", "x", 5000, foreign_)});
  auto first = older_messages_page(db_, 1, false, std::nullopt);
  ASSERT_EQ(first.size(), kOlderMessagesPage);
  EXPECT_EQ(first[0].remote_id, "m249");
  EXPECT_EQ(first[1].remote_id, "m248");  // same second: the higher id first
  // The first page runs from m249 down to m50, and its last entry is the bound for the next, which
  // leaves m49 to m0.
  auto rest = older_messages_page(db_, 1, false, std::pair{first.back().sent_at, first.back().id});
  EXPECT_EQ(rest.size(), 50u);
  EXPECT_EQ(rest.front().remote_id, "m49");  // nothing lost at the boundary
  EXPECT_EQ(rest.back().remote_id, "m0");
  // Only the odd messages qualify, so the page skips from m249 to m247.
  auto cleaned = older_messages_page(db_, 1, true, std::nullopt);
  EXPECT_EQ(cleaned.size(), 125u);
  EXPECT_EQ(cleaned[0].remote_id, "m249");
  EXPECT_EQ(cleaned[1].remote_id, "m247");
}

TEST_F(Lookups, ExecuteSqlTakesExactlyOneParameter) {
  db_.execute_batch("INSERT INTO settings VALUES ('a', '1'), ('b', '2')");
  EXPECT_EQ(execute_sql(db_, "DELETE FROM settings WHERE key = ?1", "a"), 1);
  EXPECT_EQ(execute_sql(db_, "DELETE FROM settings WHERE key = ?1", "zz"), 0);
  // No parameter here and two in the next call: both are refused before they run.
  EXPECT_THROW(execute_sql(db_, "DELETE FROM settings", "b"), DbError);
  EXPECT_THROW(execute_sql(db_, "DELETE FROM settings WHERE key = ?1 OR key = ?2", "b"), DbError);
  // Only b is left: the first call deleted a, and the refused statements, each of which would have
  // removed b, deleted nothing.
  EXPECT_EQ(count("SELECT count(*) FROM settings"), 1);
}

}  // namespace
}  // namespace envelark::store

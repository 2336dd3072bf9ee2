// Tests of message ingest and removal, contacts, and search over what was stored.
#include "mail-store/ingest.h"

#include <gtest/gtest.h>

#include "mail-store/search.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using testing::scalar_int;

// Runs the ingest functions against a test database and checks the resulting rows with plain SQL
// and full-text queries. Each test starts from two accounts and two folders of account 1, stores
// messages through store_message, often the five-message batch of fixture(), and then compares
// counts, column values or found ids. Several tests store a second copy of a message to see what
// is replaced and what is kept. The Contacts fixture further down builds on this one and compares
// the whole contacts table as one string.
class Ingest : public testing::StoreTest {
 protected:
  void SetUp() override {
    add_account(1, "Me@Home.example");
    // Gives the tests an account that must not see or change the messages of account 1.
    add_account(2, "other@home.example");
    inbox_ = add_folder(1, "INBOX", Role::Inbox);
    archive_ = add_folder(1, "Archive", Role::Archive);
  }
  std::int64_t count(const std::string& sql) { return scalar_int(db_, sql); }
  // A missing row and a NULL value give different markers, so a test can't take one for the other.
  std::string text(const std::string& sql) {
    Statement s = db_.prepare(sql);
    if (!s.step()) return "<no row>";
    return s.is_null(0) ? "<null>" : s.column_text(0);
  }
  // Conversations whose messages match the search text, through the parsed query.
  std::vector<std::string> search(std::string_view input) {
    // The parser splits the input into a full-text expression and two flags. The flags aren't part
    // of the index, so they become conditions on the messages table.
    SearchQuery query = parse_search_query(input);
    std::string sql =
        "SELECT DISTINCT m.remote_id FROM messages_fts f JOIN messages m ON m.search_key = f.rowid "
        "WHERE f.messages_fts MATCH ?1";
    if (query.unread_only) sql += " AND m.unread = 1";
    if (query.has_attachment) sql += " AND m.has_attachments = 1";
    sql += " ORDER BY m.remote_id";
    Statement select = db_.prepare(sql);
    select.bind(1, query.match);
    std::vector<std::string> ids;
    while (select.step()) ids.push_back(select.column_text(0));
    return ids;
  }
  // The fixture batch: plain, HTML-only, with attachments, a thread joined by References.
  std::vector<NewMessage> fixture() {
    auto plain = message(1, "plain", "plain", 1'700'000'000, inbox_);
    plain.text = "Quarterly invoice attached résumé";
    auto html = message(1, "html", "html", 1'700'000'100, inbox_);
    // With no text, the snippet is what gets indexed, and "zebra" occurs only there.
    html.text.reset();
    html.sanitised_html = "<p>Only HTML</p>";
    html.snippet = "Only HTML snippet zebra";
    auto files = message(1, "files", "files", 1'700'000'200, archive_);
    files.has_attachments = true;
    // The only message of the batch that is read, so an is:unread search must leave it out.
    files.unread = false;
    files.attachments = {{"report.pdf", "application/pdf", 1234, "b:2:files", std::nullopt},
                         {"logo.png", "image/png", 10, "b:3:files", "logo@x"}};
    auto first = message(1, "first", "root@x", 1'700'000'300, inbox_);
    first.rfc_id = "root@x";
    // Same thread id as `first`, which makes five messages but four conversations.
    auto reply = message(1, "reply", "root@x", 1'700'000'400, inbox_);
    reply.rfc_id = "reply@x";
    reply.references = {"root@x"};
    reply.from_email = "ann@friend.example";
    reply.from_name = "Ann Friend";
    reply.unsubscribe = Unsubscribe{"https://one", std::nullopt, std::nullopt};
    // Other tests pick messages by position (0 is plain, 1 is html, 4 is reply), so new ones
    // belong at the end.
    return {plain, html, files, first, reply};
  }
  std::int64_t inbox_ = 0, archive_ = 0;
};

TEST_F(Ingest, AnEmptyBatchChangesNothing) {
  store_message(db_, {});
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  // Autocommit is on again only when no transaction was left open.
  EXPECT_TRUE(db_.autocommit());
}

TEST_F(Ingest, StoresTheFixtureBatch) {
  store_message(db_, fixture());
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 5);
  // plain, html and files have one each, and first and reply share the fourth.
  EXPECT_EQ(count("SELECT count(*) FROM conversations"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM bodies"), 5);
  EXPECT_EQ(text("SELECT sanitised_html FROM bodies b JOIN messages m ON m.id = b.message_id "
                 "WHERE remote_id = 'html'"),
            "<p>Only HTML</p>");
  // The body row exists with NULL text, which is different from having no body row.
  EXPECT_EQ(text("SELECT text FROM bodies b JOIN messages m ON m.id = b.message_id "
                 "WHERE remote_id = 'html'"),
            "<null>");
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 2);
  EXPECT_EQ(
      text("SELECT group_concat(name || ':' || size || ':' || coalesce(content_id, '-'), ' ') "
           "FROM (SELECT * FROM attachments ORDER BY id)"),
      "report.pdf:1234:- logo.png:10:logo@x");
  // Each address is a pair of name and email, and a missing name is written as null rather than
  // left out.
  EXPECT_EQ(text("SELECT to_json FROM messages WHERE remote_id = 'plain'"),
            R"([[null,"me@home.example"]])");
  EXPECT_EQ(text("SELECT rfc_references FROM messages WHERE remote_id = 'reply'"), R"(["root@x"])");
  EXPECT_EQ(text("SELECT unsubscribe FROM messages WHERE remote_id = 'reply'"),
            R"({"oneClick":"https://one"})");
  EXPECT_EQ(text("SELECT unsubscribe FROM messages WHERE remote_id = 'plain'"), "<null>");

  // The thread joined by its id: one conversation, summarised from its newest message.
  Statement thread = db_.prepare(
      "SELECT subject, from_name, from_email, last_at, message_count, unread_count, flagged, "
      "has_attachments FROM conversations WHERE remote_thread_id = 'root@x'");
  ASSERT_TRUE(thread.step());
  EXPECT_EQ(thread.column_text(0), "Subject of reply");
  EXPECT_EQ(thread.column_text(1), "Ann Friend");
  EXPECT_EQ(thread.column_text(2), "ann@friend.example");
  EXPECT_EQ(thread.column_int(3), 1'700'000'400);
  EXPECT_EQ(thread.column_int(4), 2);
  EXPECT_EQ(thread.column_int(5), 2);
  EXPECT_EQ(thread.column_int(6), 0);
  EXPECT_EQ(thread.column_int(7), 0);

  // Folder links follow the messages, each with the conversation's last_at.
  EXPECT_EQ(count("SELECT count(*) FROM conversation_folders WHERE folder_id = " +
                  std::to_string(inbox_)),
            3);
  // Finds folder rows whose copied date has drifted from their conversation's, so none may turn
  // up.
  EXPECT_EQ(count("SELECT count(*) FROM conversation_folders cf JOIN conversations c "
                  "ON c.id = cf.conversation_id WHERE cf.last_at <> c.last_at"),
            0);

  // Keys follow the rule and index the rows.
  EXPECT_EQ(
      count(
          "SELECT count(*) FROM messages WHERE search_key <> ((sent_at << 24) | (id & 16777215))"),
      0);
}

// The inputs mix ordinary words with characters that mean something in FTS5 query syntax. They
// must be taken as words to find, and none may make the MATCH fail.
TEST_F(Ingest, SearchesTheStoredBatchThroughTheParsedQuery) {
  store_message(db_, fixture());
  // The expected ids are in alphabetical order because search() sorts by remote id, not by date or
  // rank.
  struct Case {
    std::string_view input;
    std::vector<std::string> found;
  } cases[] = {
      {"invoice", {"plain"}},
      {"INVOICE", {"plain"}},
      {"resume", {"plain"}},  // diacritics folded
      {"quart", {"plain"}},   // the last term is a prefix
      {"zebra", {"html"}},    // an HTML-only message indexes its snippet
      {"from:ann", {"reply"}},
      {"from:friend.example", {"reply"}},  // the phrase of the address's tokens
      {"from:zzz", {}},
      {"from:ANN subject", {"reply"}},
      {"subject is:unread", {"first", "html", "plain", "reply"}},
      {"has:attachment subject", {"files"}},
      {"invoice OR zebra", {}},  // OR is a word, not an operator
      {"NOT invoice", {}},
      {"subject -files", {"files"}},  // "-" is part of a phrase, not NOT
      {"subject: plain", {"plain"}},  // no column filter
      {"\"quarterly invoice\"", {"plain"}},
      {"people:zz invoice", {}},
      {"(invoice", {"plain"}},
      {"invoice)", {"plain"}},
      {"^invoice", {"plain"}},
      {"inv*", {"plain"}},
      {"NEAR(invoice attached)", {}},
      {"\"", {}},
      {"from:\"", {}},
      {"* : ^", {}},
  };
  for (const auto& c : cases) {
    // The outer check turns an exception from one input into a failure that names it, and the
    // remaining cases still run.
    EXPECT_NO_THROW(EXPECT_EQ(search(c.input), c.found) << c.input) << c.input;
  }
}

TEST_F(Ingest, ReStoringReplacesTheCopyButNotTheCounts) {
  auto batch = fixture();
  const std::vector<std::int64_t> ids = store_message(db_, batch);
  ASSERT_EQ(ids.size(), batch.size());
  // The returned ids must line up with the input by position, whatever the messages' dates or
  // threads.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(ids[i], message_id(batch[i].account_id, batch[i].remote_id)) << batch[i].remote_id;
  }
  // Taken before the second store and compared afterwards: a copy fetched again must not count its
  // sender a second time.
  std::int64_t contacts_before = count("SELECT sum(received_count) FROM contacts");
  auto again = batch[4];
  again.folder_ids = {archive_};
  again.attachments = {{"new.txt", "text/plain", 3, "n:2:reply", std::nullopt}};
  again.subject = "Changed subject";
  // Leaves the record out to show that a missing one keeps what is stored; the end of the test
  // sends a different one to show that it then replaces.
  again.unsubscribe.reset();
  // A new date changes the high bits of the full-text key, so the old row must be deleted under
  // the old key and a new one added.
  again.sent_at = 1'700'000'500;
  const std::vector<std::int64_t> again_ids = store_message(db_, std::vector{again});
  std::int64_t id = message_id(1, "reply");
  EXPECT_EQ(again_ids, std::vector{id});
  EXPECT_EQ(id, ids[4]);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE remote_id = 'reply'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM message_folders WHERE message_id = " + std::to_string(id)),
            1);
  // The count of 1 above would also hold if the old inbox link had stayed and the new one were
  // missing; this tells the two apart.
  EXPECT_EQ(count("SELECT folder_id FROM message_folders WHERE message_id = " + std::to_string(id)),
            archive_);
  EXPECT_EQ(
      text("SELECT group_concat(name) FROM attachments WHERE message_id = " + std::to_string(id)),
      "new.txt");
  EXPECT_EQ(text("SELECT unsubscribe FROM messages WHERE id = " + std::to_string(id)),
            R"({"oneClick":"https://one"})");  // kept
  EXPECT_EQ(count("SELECT sum(received_count) FROM contacts"), contacts_before);
  EXPECT_EQ(search("changed"), (std::vector<std::string>{"reply"}));
  EXPECT_TRUE(search_rows("\"subject of reply\"").empty());  // old row gone
  // No other row has this second, so the stored key is exactly the computed one.
  EXPECT_EQ(count("SELECT search_key FROM messages WHERE id = " + std::to_string(id)),
            search_key(1'700'000'500, id));
  // One row, not two: the replaced copy left nothing behind in the index.
  EXPECT_EQ(search_rows("changed").size(), 1u);

  auto with_unsubscribe = again;
  with_unsubscribe.unsubscribe = Unsubscribe{std::nullopt, "mailto:x@y", std::nullopt};
  store_message(db_, std::vector{with_unsubscribe});
  EXPECT_EQ(text("SELECT unsubscribe FROM messages WHERE id = " + std::to_string(id)),
            R"({"mailto":"mailto:x@y"})");  // replaced
}

// A flag change re-stores a message without its body; indexing the snippet then would make
// the body's words unsearchable.
TEST_F(Ingest, ACopyWithoutBodyKeepsTheBodyAndItsWords) {
  store_message(db_, fixture());
  auto flag_change = fixture()[0];
  // Both parts have to be missing, since either one alone would replace the stored body.
  flag_change.text.reset();
  flag_change.sanitised_html.reset();
  flag_change.flagged = true;
  store_message(db_, std::vector{flag_change});
  EXPECT_EQ(
      text("SELECT text FROM bodies WHERE message_id = " + std::to_string(message_id(1, "plain"))),
      "Quarterly invoice attached résumé");
  EXPECT_EQ(search("invoice"), (std::vector<std::string>{"plain"}));
  // The snippet's words must not be found, which shows that the stored text was indexed again and
  // not the snippet.
  EXPECT_EQ(search("snippet of plain"), std::vector<std::string>{});

  // A copy with only text clears the HTML.
  auto html = fixture()[1];
  // The reverse of the case above: one part is present, so the whole body row is replaced and the
  // HTML becomes NULL.
  html.text = "now text";
  html.sanitised_html.reset();
  store_message(db_, std::vector{html});
  EXPECT_EQ(text("SELECT coalesce(sanitised_html, 'none') || ':' || text FROM bodies "
                 "WHERE message_id = " +
                 std::to_string(message_id(1, "html"))),
            "none:now text");
}

TEST_F(Ingest, TheSameMessageTwiceInOneBatchCountsOnce) {
  auto m = message(1, "m", "t", 100, inbox_);
  auto later = m;
  later.subject = "Second copy";
  // The second copy meets the row the first one has just inserted in the same transaction, so it
  // takes the update path and its sender isn't counted again.
  const std::vector<std::int64_t> ids = store_message(db_, std::vector{m, later});
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(ids, (std::vector<std::int64_t>(2, message_id(1, "m"))));
  EXPECT_EQ(count("SELECT received_count FROM contacts"), 1);
  EXPECT_EQ(text("SELECT subject FROM conversations"), "Second copy");
  EXPECT_EQ(search_rows("second").size(), 1u);
  // Both copies carry the same body text. A single hit shows that the first copy's queued
  // full-text row was dropped before anything was written.
  EXPECT_EQ(search_rows("body").size(), 1u);
}

TEST_F(Ingest, AMessageThatChangesThreadMovesConversation) {
  store_message(db_, std::vector{message(1, "m", "old", 100, inbox_)});
  // Same remote id with another thread id: the row moves to the new conversation, and the old one,
  // now empty, must be deleted by its refresh.
  store_message(db_, std::vector{message(1, "m", "new", 100, inbox_)});
  EXPECT_EQ(count("SELECT count(*) FROM conversations"), 1);
  EXPECT_EQ(text("SELECT remote_thread_id FROM conversations"), "new");
  // The emptied conversation's folder row has to go too, leaving only the new one's.
  EXPECT_EQ(count("SELECT count(*) FROM conversation_folders"), 1);
}

TEST_F(Ingest, SummaryTiesGoToTheGreaterId) {
  auto a = message(1, "a", "t", 100, inbox_);
  auto b = message(1, "b", "t", 100, inbox_);
  store_message(db_, std::vector{a, b});
  // Both have date 100 and b was inserted second, so its greater id decides.
  EXPECT_EQ(text("SELECT subject FROM conversations"), "Subject of b");
}

TEST_F(Ingest, ABadFolderFailsTheWholeBatch) {
  auto good = message(1, "good", "t1", 100, inbox_);
  auto twice = message(1, "twice", "t2", 100, inbox_);
  // The same folder twice in one message breaks the plain insert of folder links.
  twice.folder_ids.push_back(inbox_);
  EXPECT_THROW(store_message(db_, std::vector{good, twice}), DbError);
  // Folder 999 doesn't exist.
  auto missing = message(1, "missing", "t3", 100, 999);
  EXPECT_THROW(store_message(db_, std::vector{good, missing}), DbError);
  // The good message came first in both batches and was already written when the other failed, so
  // zero rows shows a rollback and not merely an early stop.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  EXPECT_TRUE(search_rows("subject").empty());
  EXPECT_TRUE(db_.autocommit());
}

TEST(SearchKey, FollowsTheRuleAndClampsTheDate) {
  // 1,700,000,000 × 16,777,216 is 28,521,267,200,000,000, and the id fills the low 24 bits with 5.
  EXPECT_EQ(search_key(1'700'000'000, 5), 28'521'267'200'000'005);
  // 16,777,221 is 2^24 + 5, so only 5 remains after masking.
  EXPECT_EQ(search_key(0, 16'777'221), 5);
  // A date before 1970 counts as second 0, which leaves just the id.
  EXPECT_EQ(search_key(-7, 3), 3);
  // Far-future dates (a broken Date header) no longer overflow into the sign bit.
  EXPECT_EQ(search_key(INT64_MAX, 1), (kLastSearchSecond << 24) | 1);
  // The largest date with all low bits set is the greatest possible key, and it must still be
  // positive.
  EXPECT_GT(search_key(INT64_MAX, 0xFFFFFF), 0);
  EXPECT_EQ(search_key(kLastSearchSecond + 1, 2), search_key(kLastSearchSecond, 2));
}

// Two messages of one second whose ids are equal modulo 2^24 (or a stale full-text row) would
// share a rowid; failing the batch then would stall the account's sync for ever, so the next
// free rowid of that second is taken.
TEST_F(Ingest, ATakenFullTextRowidMovesToTheNextFreeOne) {
  store_message(db_, std::vector{message(1, "first", "t1", 1'700'000'000, inbox_)});
  std::int64_t first = message_id(1, "first");
  // The next message gets id first + 2^24: the same low bits.
  db_.execute_batch(
      "INSERT INTO conversations (id, account_id, remote_thread_id) VALUES (99, 2, 'x');"
      "INSERT INTO messages (id, conversation_id, account_id, remote_id, from_email, "
      "subject, snippet, sent_at) VALUES (" +
      std::to_string(first + 16'777'215) + ", 99, 2, 'pad', '', '', '', 0)");
  // And a stale full-text row sits on the key after that one.
  db_.execute_batch("INSERT INTO messages_fts (rowid, subject, people, body) VALUES (" +
                    std::to_string(search_key(1'700'000'000, first + 1)) + ", 'stale', '', '')");
  // Same second as the first message, otherwise the high bits would differ and the keys couldn't
  // collide.
  auto second = message(1, "second", "t2", 1'700'000'000, inbox_);
  second.subject = "Kiwi";
  ASSERT_NO_THROW(store_message(db_, std::vector{second}));
  std::int64_t id = message_id(1, "second");
  ASSERT_EQ(id, first + 16'777'216);
  std::int64_t key = count("SELECT search_key FROM messages WHERE id = " + std::to_string(id));
  // The search tries the low bits of `first` (taken by the first message), then first + 1 (the
  // stale row), and settles on first + 2.
  EXPECT_EQ(key, search_key(1'700'000'000, first + 2));  // same second, next free low bits
  EXPECT_EQ(search_rows("kiwi"), std::vector<std::int64_t>{key});
  EXPECT_EQ(search_rows("first").size(), 1u);  // the first message's row is untouched
  EXPECT_EQ(count("SELECT count(DISTINCT search_key) FROM messages WHERE account_id = 1"), 2);
}

TEST_F(Ingest, RemovalDeletesRowsAndEmptiedConversations) {
  store_message(db_, fixture());
  // "nope" isn't stored and sits in the middle, so the test also shows that an unknown id doesn't
  // stop the ones after it.
  const std::vector<std::string> gone{"first", "nope", "plain"};
  remove_message(db_, 1, gone);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM conversations"), 3);  // the thread keeps its reply
  // Removing `first` leaves the thread with its reply, so the conversation is recounted rather
  // than deleted.
  EXPECT_EQ(count("SELECT message_count FROM conversations WHERE remote_thread_id = 'root@x'"), 1);
  EXPECT_TRUE(search("invoice").empty());
  EXPECT_TRUE(search_rows("\"subject of first\"").empty());
  const std::vector<std::string> other_account{"reply"};
  // "reply" belongs to account 1, so the same id under account 2 must remove nothing.
  remove_message(db_, 2, other_account);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 3);
  const std::vector<std::string> rest{"reply", "html", "files"};
  remove_message(db_, 1, rest);
  // Now that every message is gone, the conversations and everything that hung on the messages
  // must be gone as well.
  EXPECT_EQ(count("SELECT count(*) FROM conversations"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM conversation_folders"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_TRUE(search_rows("subject").empty());
}

TEST_F(Ingest, UnstoredRemoteIds) {
  store_message(db_, fixture());
  EXPECT_TRUE(unstored_remote_ids(db_, 1, {}).empty());
  const std::vector<std::string> ids{"x", "plain", "x", "html", "y"};
  // "x" comes back twice: the function keeps input order and doesn't merge repeats.
  EXPECT_EQ(unstored_remote_ids(db_, 1, ids), (std::vector<std::string>{"x", "x", "y"}));
  const std::vector<std::string> stored{"plain"};
  EXPECT_EQ(unstored_remote_ids(db_, 2, stored), stored);  // another account's
}

TEST_F(Ingest, PeopleTextAndSnippetFallback) {
  auto m = message(1, "m", "t", 100, inbox_);
  m.from_name = "Ann";
  m.from_email = "ann@x.example";
  m.to = {{"to@y.example", std::nullopt}};
  m.text.reset();
  m.snippet = "fallback words";
  store_message(db_, std::vector{m});
  // The phrase runs from the sender's address straight into the recipient's, so it matches only if
  // the two stand next to each other in that order.
  EXPECT_EQ(search_rows("people : \"ann@x.example to@y.example\"").size(), 1u);
  EXPECT_EQ(search_rows("body : fallback").size(), 1u);
}

// Adds a view of the contacts table to the ingest fixture; the messages still go through
// store_message, so these tests also cover when contacts are counted.
class Contacts : public Ingest {
 protected:
  // One entry per contact, as email/name/received/sent/last_at with "-" for no name, so a single
  // comparison also catches unexpected extra contacts.
  std::string contacts() {
    return text(
        "SELECT group_concat(email || '/' || coalesce(name, '-') || '/' || received_count "
        "|| '/' || sent_count || '/' || last_at, ' ') FROM "
        "(SELECT * FROM contacts ORDER BY account_id, email)");
  }
};

TEST_F(Contacts, SentMailCountsEachRecipientOnceAndNeverTheAccount) {
  // The Sent folder is what makes the recipients count; the own sender address alone would not.
  auto sent = message(1, "s", "t", 100, add_folder(1, "Sent", Role::Sent));
  sent.from_email = "me@home.example";  // the account's address in another case
  // One address in two spellings counts once, and the first spelling and name are kept.
  sent.to = {{"Bob@Y.example", "Bob"}, {"bob@y.example", "Bobby"}};
  // Cc holds three cases: the account's own address, which is left out; an empty one, which is
  // skipped; and a pair differing only in the case of "Ö", which needs the Unicode lower case to
  // be seen as one.
  sent.cc = {{"ME@home.example", std::nullopt},
             {"", std::nullopt},
             {"Ölaf@z.example", std::nullopt},
             {"ölaf@z.example", std::nullopt}};
  store_message(db_, std::vector{sent});
  EXPECT_EQ(contacts(), "Bob@Y.example/Bob/0/1/100 Ölaf@z.example/-/0/1/100");
}

// A forged From with the user's own address must not make its recipients people the user
// writes to, which would vouch for them in the safety checks.
TEST_F(Contacts, OwnAddressOutsideSentCountsNobody) {
  // Differs from the sent message above mainly in its folder: the inbox instead of Sent.
  auto forged = message(1, "f", "t", 100, inbox_);
  forged.from_email = "me@home.example";
  forged.to = {{"victim@y.example", std::nullopt}, {"accomplice@z.example", std::nullopt}};
  store_message(db_, std::vector{forged});
  // No row at all: neither the recipients nor the account's own address may be added.
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 0);
}

TEST_F(Contacts, NamesComeFromTheNewestMessageWithOne) {
  auto first = message(1, "a", "t", 200, inbox_);
  first.from_name = "Pat";
  auto older = message(1, "b", "t", 100, inbox_);
  older.from_name = "Old Pat";
  auto unnamed = message(1, "c", "t", 300, inbox_);
  unnamed.from_name = "";
  store_message(db_, std::vector{first, older, unnamed});
  // "Pat" at 200 is set first, "Old Pat" at 100 is older and ignored, and the empty name at 300
  // moves last_at forward but keeps "Pat". All three messages count.
  EXPECT_EQ(contacts(), "pat@sender.example/Pat/3/0/300");
  auto newest = message(1, "d", "t", 400, inbox_);
  newest.from_name = "Pat New";
  // Another case of the same address must join the existing contact: the count goes from 3 to 4,
  // the newer name wins and the stored spelling stays.
  newest.from_email = "PAT@sender.example";
  store_message(db_, std::vector{newest});
  EXPECT_EQ(contacts(), "pat@sender.example/Pat New/4/0/400");
}

TEST_F(Contacts, AMessageWithoutSenderAddsNoContact) {
  auto m = message(1, "a", "t", 200, inbox_);
  // The message itself is still stored; only the contact is left out, so mail without a sender
  // doesn't create a contact with an empty address.
  m.from_email = "";
  store_message(db_, std::vector{m});
  EXPECT_EQ(count("SELECT count(*) FROM contacts"), 0);
}

}  // namespace
}  // namespace envelark::store

// Tests of the settings rows and the storage statistics.
#include "mail-store/settings.h"

#include <gtest/gtest.h>

#include "mail-store/schema.h"
#include "mail-store/storage_stats.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using testing::scalar_int;
using testing::TempDir;

class Settings : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the directory exists before the
  // store opens in it and outlives the connections. `db_` refers into `store_`, so it has to come
  // after it.
  TempDir dir_;
  StoreConnections store_ = open_store(dir_ / "mail.db");
  Connection& db_ = store_.writer;
};

TEST_F(Settings, AbsentKeysReadAsNothing) {
  EXPECT_EQ(read_setting(db_, "never_written"), std::nullopt);
  write_setting(db_, "gone", std::nullopt);  // deleting a missing key is no error
  EXPECT_EQ(read_setting(db_, "gone"), std::nullopt);
}

TEST_F(Settings, WritesReplaceAndNoValueDeletes) {
  write_setting(db_, "ai_search", "on");
  write_setting(db_, "ai_search", "off");
  EXPECT_EQ(read_setting(db_, "ai_search"), "off");
  // The count shows that the second write replaced the row instead of adding another.
  EXPECT_EQ(scalar_int(db_, "SELECT count(*) FROM settings"), 1);
  write_setting(db_, "ai_search", std::nullopt);
  EXPECT_EQ(read_setting(db_, "ai_search"), std::nullopt);
  EXPECT_EQ(scalar_int(db_, "SELECT count(*) FROM settings"), 0);
}

TEST_F(Settings, EmptyTextsAreKeysAndValues) {
  write_setting(db_, "", "");
  // Comparing with "" also fails on `nullopt`, so this tells an empty value from an absent one.
  EXPECT_EQ(read_setting(db_, ""), "");
  EXPECT_EQ(scalar_int(db_, "SELECT count(*) FROM settings"), 1);
}

TEST_F(Settings, TheReaderSeesCommittedValues) {
  write_setting(db_, "notifications.action_key", "k1");
  // No transaction is open around the write, so it commits by itself and the second connection can
  // see it.
  EXPECT_EQ(read_setting(store_.reader, "notifications.action_key"), "k1");
}

TEST_F(Settings, AValueThatIsNotTextIsAnError) {
  // `x'00'` is a blob literal, stored directly because `write_setting` takes only text.
  db_.execute_batch("INSERT INTO settings VALUES ('n', x'00')");
  EXPECT_THROW(read_setting(db_, "n"), DbError);
}

class StorageStats : public Settings {
 protected:
  void add_mail() {
    // The rows are chosen for their byte counts: "é" takes two bytes in UTF-8, so "Héllo" is 6 and
    // not 5. Message 2 has no body row and message 3 has one with NULLs; both must add nothing for
    // the body.
    db_.execute_batch(R"sql(
      INSERT INTO accounts (id, label, address, service, glyph, hue, chroma)
        VALUES (1, 'A', 'a@x.example', 'imap', 'home', 1, 0.1),
               (2, 'B', 'b@x.example', 'imap', 'home', 1, 0.1),
               (3, 'C', 'c@x.example', 'imap', 'home', 1, 0.1);
      INSERT INTO conversations (id, account_id, remote_thread_id) VALUES (1, 1, 't'), (2, 2, 't');
      INSERT INTO messages (id, conversation_id, account_id, remote_id, from_email, subject,
                            snippet, sent_at)
        VALUES (1, 1, 1, 'm1', 'p@y.example', 'Héllo', 'abc', 1),  -- 6 + 3 bytes
               (2, 1, 1, 'm2', 'p@y.example', '', 'xy', 2),         -- 2
               (3, 2, 2, 'm3', 'p@y.example', 'S', '', 3);          -- 1
      INSERT INTO bodies (message_id, text, sanitised_html) VALUES
        (1, 'body', '<p>b</p>'),  -- 4 + 8
        (3, NULL, NULL);
    )sql");
  }
};

TEST_F(StorageStats, AnEmptyStoreHasNoMailBytes) { EXPECT_TRUE(account_mail_bytes(db_).empty()); }

TEST_F(StorageStats, MailBytesCountSubjectSnippetAndBodies) {
  add_mail();
  auto rows = account_mail_bytes(db_);
  // Sorting keeps the checks below independent of the order in which the rows are returned.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.account_id < b.account_id; });
  // ASSERT stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(rows.size(), 2u);  // account 3 has no messages and no row
  // Account 1 has two messages: 9 bytes of subject and snippet plus 12 of body for the first, and
  // 2 for the second, 23 in all.
  EXPECT_EQ(rows[0], (AccountMailBytes{1, 2, 6 + 3 + 4 + 8 + 2}));
  EXPECT_EQ(rows[1], (AccountMailBytes{2, 1, 1}));
}

TEST_F(StorageStats, FreePagesAreCounted) {
  db_.execute_batch("VACUUM");  // the migrations' dropped tables leave free pages behind
  EXPECT_EQ(free_page_bytes(db_), 0u);
  // Three blobs of 64 KiB fill many pages, and dropping the table moves them to the free list.
  db_.execute_batch(
      "CREATE TABLE filler (x); INSERT INTO filler SELECT zeroblob(65536) "
      "FROM (SELECT 1 UNION SELECT 2 UNION SELECT 3); DROP TABLE filler");
  std::int64_t page = scalar_int(db_, "PRAGMA page_size");
  std::int64_t free = scalar_int(db_, "PRAGMA freelist_count");
  // Without this check, the comparison below could pass with zero on both sides.
  EXPECT_GT(free, 0);
  EXPECT_EQ(free_page_bytes(db_), static_cast<std::uint64_t>(free * page));
}

TEST_F(StorageStats, TableBytesAddUpMatchingBTrees) {
  add_mail();
  std::int64_t page = scalar_int(db_, "PRAGMA page_size");
  const std::vector<std::string> none{"no_such_table%"};
  EXPECT_EQ(table_bytes(db_, none), 0);
  const std::vector<std::string> bodies{"bodies"};
  // The two short body rows fit in a single page, so the table's B-tree is exactly one page.
  EXPECT_EQ(table_bytes(db_, bodies), page);
  // Twice matched, twice counted; LIKE ignores ASCII case.
  const std::vector<std::string> twice{"bodies", "BODIES"};
  // Both patterns match the same table, and each match adds its page to the sum.
  EXPECT_EQ(table_bytes(db_, twice), 2 * page);
  // Indexes count too: the table and its two explicit indexes and the unique index.
  const std::vector<std::string> messages{"messages", "messages\\_by%"};
  EXPECT_GE(table_bytes(db_, messages), page);
  // The virtual table has no pages of its own; its shadow tables do.
  const std::vector<std::string> fts{"messages_fts"};
  EXPECT_EQ(table_bytes(db_, fts), 0);
  const std::vector<std::string> shadows{"messages_fts%"};
  // FTS5 keeps its index in several shadow tables, and each B-tree takes at least one page even
  // when it holds little.
  EXPECT_GE(table_bytes(db_, shadows), 4 * page);
}

}  // namespace
}  // namespace envelark::store

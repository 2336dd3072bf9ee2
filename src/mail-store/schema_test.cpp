// Tests of the store's schema, its migration steps, the repairs and opening bad files.
#include "mail-store/schema.h"

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using testing::dump_schema;
using ::testing::HasSubstr;
using testing::open_writer;
using testing::scalar_int;
using testing::TempDir;

// What the current schema is, table by table: each column as "name TYPE [NN] [=default] [pkN]".
constexpr std::string_view kExpectedTables =
    R"(accounts: id INTEGER pk1, label TEXT NN, address TEXT NN, service TEXT NN, glyph TEXT NN, hue REAL NN, chroma REAL NN, sync_state TEXT, first_sync_position TEXT, first_sync_after TEXT, servers TEXT
ai_details: message_id INTEGER pk1, model TEXT NN, details TEXT NN
attachments: id INTEGER pk1, message_id INTEGER NN, name TEXT NN, mime_type TEXT NN, size INTEGER NN, blob_ref TEXT, content_id TEXT
bodies: message_id INTEGER pk1, text TEXT, sanitised_html TEXT, raw_blob_ref TEXT
contacts (without rowid): account_id INTEGER NN pk1, email TEXT NN pk2, name TEXT, received_count INTEGER NN =0, sent_count INTEGER NN =0, last_at INTEGER NN =0
conversation_folders (without rowid): folder_id INTEGER NN pk1, last_at INTEGER NN pk2, conversation_id INTEGER NN pk3
conversations: id INTEGER pk1, account_id INTEGER NN, remote_thread_id TEXT NN, subject TEXT NN ='', snippet TEXT NN ='', from_name TEXT, from_email TEXT NN ='', last_at INTEGER NN =0, message_count INTEGER NN =0, unread_count INTEGER NN =0, flagged INTEGER NN =0, has_attachments INTEGER NN =0
drafts: id INTEGER pk1, account_id INTEGER NN, subject TEXT NN, recipients TEXT NN, payload TEXT NN, updated_at INTEGER NN
embeddings (without rowid): model TEXT NN pk1, message_id INTEGER NN pk2, chunk INTEGER NN pk3, vector BLOB NN
folders: id INTEGER pk1, account_id INTEGER NN, remote_id TEXT NN, role TEXT NN, name TEXT NN
logo_checks (without rowid): domain TEXT NN pk1, check_after INTEGER NN
masked_addresses: account_id INTEGER NN pk1, remote_id TEXT NN pk2, email TEXT NN, state TEXT NN, description TEXT NN, for_domain TEXT NN, created_at TEXT, last_message_at TEXT
message_folders (without rowid): message_id INTEGER NN pk1, folder_id INTEGER NN pk2
messages: id INTEGER pk1, conversation_id INTEGER NN, account_id INTEGER NN, remote_id TEXT NN, from_name TEXT, from_email TEXT NN, to_json TEXT NN ='[]', cc_json TEXT NN ='[]', subject TEXT NN, snippet TEXT NN, sent_at INTEGER NN, unread INTEGER NN =0, flagged INTEGER NN =0, has_attachments INTEGER NN =0, search_key INTEGER NN =0, rfc_id TEXT, rfc_references TEXT NN ='[]', unsubscribe TEXT
ops: id INTEGER pk1, account_id INTEGER NN, kind TEXT NN, payload TEXT NN, status TEXT NN ='pending', attempts INTEGER NN =0, next_try_at INTEGER NN =0, started_at INTEGER, failure TEXT
safety: message_id INTEGER pk1, score INTEGER NN, tier TEXT NN, reasons TEXT NN ='[]', sender TEXT NN ='', facts TEXT NN ='{}', link_checks TEXT NN ='[]', passed_auth INTEGER NN =0, failed_auth INTEGER NN =0, reply_domain TEXT, list_id TEXT, provisional INTEGER NN =0
sender_logos (without rowid): domain TEXT NN pk1, image BLOB NN, updated_at INTEGER NN, kind TEXT NN ='bimi', content_type TEXT NN ='image/svg+xml'
sender_photos (without rowid): sender TEXT NN pk1, content_type TEXT, image BLOB, checked_at INTEGER NN
settings (without rowid): key TEXT NN pk1, value TEXT NN
trusted_senders (without rowid): email TEXT NN pk1, trusted_at INTEGER NN, despite_failed_auth INTEGER NN =0
unsubscribed (without rowid): sender TEXT NN pk1, at INTEGER NN
)";

// Every index besides keys and UNIQUE constraints, as "name on table (columns) [where ...]".
constexpr std::string_view kExpectedIndexes = R"(attachments_by_message on attachments (message_id)
contacts_by_email on contacts (email)
conversation_folders_by_conversation on conversation_folders (conversation_id)
conversations_flagged on conversations (last_at, id) where flagged = 1
conversations_unread on conversations (id) where unread_count > 0
embeddings_message on embeddings (message_id)
masked_addresses_by_email on masked_addresses (account_id, email)
message_folders_by_folder on message_folders (folder_id, message_id)
messages_by_conversation on messages (conversation_id, sent_at)
messages_by_search_key on messages (search_key)
messages_by_time on messages (sent_at, rfc_id)
ops_due on ops (status, next_try_at)
safety_by_list on safety (list_id) where list_id IS NOT NULL
safety_by_list_tier on safety (list_id, tier) where list_id IS NOT NULL
safety_by_reply_domain on safety (sender, reply_domain) where reply_domain IS NOT NULL
safety_by_sender on safety (sender)
safety_danger on safety (sender) where tier = 'danger'
safety_passed_auth on safety (sender) where passed_auth = 1
safety_provisional on safety (message_id) where provisional = 1
)";

// Writes one line per table in the form of kExpectedTables. The full-text table is left out by its
// type, its helper tables and SQLite's own, such as the AUTOINCREMENT counter, by name.
std::string describe_tables(Connection& db) {
  std::string out;
  Statement tables = db.prepare(
      "SELECT name, wr FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
      "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'messages_fts_%' ORDER BY name");
  while (tables.step()) {
    std::string name = tables.column_text(0);
    out += name + (tables.column_bool(1) ? " (without rowid)" : "") + ":";
    Statement columns = db.prepare(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
    columns.bind(1, name);
    bool first = true;
    while (columns.step()) {
      out += first ? " " : ", ";
      first = false;
      out += columns.column_text(0) + " " + columns.column_text(1);
      // The key columns of a WITHOUT ROWID table count as NOT NULL even where the step doesn't say
      // so: settings.key is declared only as TEXT PRIMARY KEY and comes out as "key TEXT NN pk1".
      if (columns.column_bool(2)) out += " NN";
      // The default comes back as the SQL it was written in, so an empty string shows as ='' and a
      // column without a default, which gives NULL, shows nothing.
      if (auto value = columns.column_opt_text(3)) out += " =" + *value;
      // pk is the column's place in the primary key counted from 1, and 0 outside it: in contacts,
      // account_id gives pk1 and email pk2.
      if (auto pk = columns.column_int(4)) out += " pk" + std::to_string(pk);
    }
    out += "\n";
  }
  return out;
}

std::string describe_indexes(Connection& db) {
  std::string out;
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have no SQL text, so the NULL test
  // leaves just those created by a step.
  Statement indexes = db.prepare(
      "SELECT name, tbl_name, sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
      "ORDER BY name");
  while (indexes.step()) {
    std::string name = indexes.column_text(0);
    out += name + " on " + indexes.column_text(1) + " (";
    // Sorted by place in the index, since the order of the columns decides which queries it can
    // serve: (sent_at, rfc_id) isn't (rfc_id, sent_at).
    Statement columns = db.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    columns.bind(1, name);
    bool first = true;
    while (columns.step()) {
      out += (first ? "" : ", ") + columns.column_text(0);
      first = false;
    }
    out += ")";
    std::string sql = indexes.column_text(2);
    // The condition is cut out of the stored text, 7 being the length of " WHERE ". A step has to
    // write the word in capitals with a space on each side, or the condition would be missing from
    // the description.
    if (auto where = sql.find(" WHERE "); where != std::string::npos)
      out += " where " + sql.substr(where + 7);
    out += "\n";
  }
  return out;
}

// Reads the bytes unchanged, so that two reads can show whether a file was touched. A file that
// can't be opened reads as empty.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Schema, NewFileHasTheWholeCurrentSchema) {
  TempDir dir;
  auto store = open_store(dir / "mail.db");
  Connection& db = store.writer;
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), kSchemaVersion);
  // The whole text is compared, so a step that adds or changes a column has to change
  // kExpectedTables as well; a forgotten table or a stray one fails here.
  EXPECT_EQ(describe_tables(db), kExpectedTables);
  EXPECT_EQ(describe_indexes(db), kExpectedIndexes);

  // The tokenizer and the other options don't appear among the columns, so they are looked for in
  // the statement SQLite stored.
  Statement fts = db.prepare("SELECT sql FROM sqlite_schema WHERE name = 'messages_fts'");
  ASSERT_TRUE(fts.step());
  std::string sql = fts.column_text(0);
  for (const char* option :
       {"fts5(", "subject, people, body", "content = ''", "contentless_delete = 1",
        "tokenize = 'unicode61 remove_diacritics 2'", "prefix = '3'"})
    EXPECT_THAT(sql, HasSubstr(option));
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM pragma_table_info('messages_fts')"), 3);

  // Collations the tables rely on: these columns compare without regard to letter case.
  for (const char* table : {"contacts", "safety", "masked_addresses", "trusted_senders"}) {
    Statement create = db.prepare("SELECT sql FROM sqlite_schema WHERE name = ?1");
    create.bind(1, table);
    ASSERT_TRUE(create.step());
    EXPECT_THAT(create.column_text(0), HasSubstr("COLLATE NOCASE")) << table;
  }
}

TEST(Schema, ConnectionsUseWriteAheadLogAndForeignKeys) {
  TempDir dir;
  auto store = open_store(dir / "mail.db");
  {
    Statement mode = store.writer.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
  }
  EXPECT_EQ(scalar_int(store.writer, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar_int(store.writer, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar_int(store.writer, "PRAGMA temp_store"), 2);   // MEMORY
  EXPECT_EQ(scalar_int(store.reader, "PRAGMA temp_store"), 2);
  // The settings table exists and the row would be valid, so what refuses the statement is the
  // read-only connection.
  EXPECT_THROW(store.reader.execute_batch("INSERT INTO settings VALUES ('a', 'b')"), DbError);

  // The reader sees what the writer committed.
  store.writer.execute_batch("INSERT INTO settings VALUES ('block_images', 'true')");
  // The reader was opened before this commit and isn't reopened: its next query starts from the
  // newest committed state.
  EXPECT_EQ(scalar_int(store.reader, "SELECT count(*) FROM settings"), 1);
}

// The page size only takes on a file without pages yet, and silently not at all once the log is
// on: a new store has 8 KiB pages, and an older file keeps its own and opens as before.
TEST(Schema, ANewFileHasPagesOf8KiBAndAnOlderFileKeepsItsOwn) {
  TempDir dir;
  {
    auto store = open_store(dir / "new.db");
    EXPECT_EQ(scalar_int(store.writer, "PRAGMA page_size"), 8192);
  }
  {
    Connection old = open_writer(dir / "old.db");
    // Asserted first, because the test shows nothing unless the older file starts with a size
    // other than 8192.
    ASSERT_EQ(scalar_int(old, "PRAGMA page_size"), 4096);
    // Step 1 writes the first tables, and with them the file has pages and its size is settled.
    migrate_schema_to(old, 1);
  }
  auto store = open_store(dir / "old.db");
  // open_store asked for 8192 here too; the request had no effect and, as the next check shows,
  // didn't get in the way of the migration.
  EXPECT_EQ(scalar_int(store.writer, "PRAGMA page_size"), 4096);
  EXPECT_EQ(scalar_int(store.writer, "PRAGMA user_version"), kSchemaVersion);
}

// Each older version is a possible starting point, so every one is built and brought up to date.
// This catches a step whose text was changed later, or one that depends on more than the step
// before it left behind.
TEST(Schema, FilesMigratedFromEveryOlderVersionMatchANewFile) {
  TempDir dir;
  std::string fresh;
  {
    auto store = open_store(dir / "fresh.db");
    // Kept as text, so the fresh store can be closed before the older files are made.
    fresh = dump_schema(store.writer);
  }
  for (int version = 1; version < kSchemaVersion; ++version) {
    auto file = dir / ("v" + std::to_string(version) + ".db");
    {
      Connection old = open_writer(file);
      migrate_schema_to(old, version);
      // Makes sure the file really stopped at the older version; otherwise the comparison below
      // would prove nothing about the steps after it.
      ASSERT_EQ(scalar_int(old, "PRAGMA user_version"), version);
    }
    auto store = open_store(file);
    EXPECT_EQ(scalar_int(store.writer, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(dump_schema(store.writer), fresh) << "migrated from version " << version;
  }
}

TEST(Schema, FullTextRowsCanBeDeletedByRowid) {
  TempDir dir;
  auto store = open_store(dir / "mail.db");
  Connection& db = store.writer;
  // The rowids are given because they are the only handle on these rows: the table keeps no text,
  // so a row can be matched and deleted but its text can't be read back.
  db.execute_batch(
      "INSERT INTO messages_fts (rowid, subject, people, body) VALUES "
      "(5, 'Café opening', 'Zoë <zoe@example.com>', 'The résumé is attached'),"
      "(6, 'Other', '', 'nothing')");
  // Counts matching rows, not hits: row 5 has two words that start with "zo", once folded, and
  // still counts once.
  auto count = [&](const char* query) {
    Statement match = db.prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1");
    match.bind(1, query);
    match.step();
    return match.column_int(0);
  };
  EXPECT_EQ(count("cafe"), 1);    // diacritics removed
  EXPECT_EQ(count("RESUME"), 1);  // case folded
  EXPECT_EQ(count("zo*"), 1);     // prefix
  // A plain DELETE works on a table without content only because of contentless_delete = 1; FTS5
  // otherwise refuses it.
  db.execute_batch("DELETE FROM messages_fts WHERE rowid = 5");
  EXPECT_EQ(count("cafe"), 0);
  // The other row is still found, so the delete took out one row's terms and not the index.
  EXPECT_EQ(count("nothing"), 1);
}

// Builds a file at `version` with some mail in it, for the steps that change data.
class MigrationData : public ::testing::Test {
 protected:
  // Runs the steps only, without the repairs or the settings of open_store. The tests hold the
  // connection in a block of its own, so that it is closed before the file is opened again.
  Connection at_version(int version) {
    Connection db = open_writer(file_);
    migrate_schema_to(db, version);
    return db;
  }
  // Opens the file the way the program does, so the remaining steps and then the repairs run on
  // what the test put in.
  StoreConnections reopen() { return open_store(file_); }
  TempDir dir_;
  // Made from dir_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path file_ = dir_ / "mail.db";
};

TEST_F(MigrationData, StepTwoRenamesTheOldServiceNames) {
  {
    Connection db = at_version(1);
    // At version 1 the column is still called provider. Two rows hold names that step 2
    // translates, two hold names it must leave alone, one of them unknown to it.
    db.execute_batch(
        "INSERT INTO accounts (id, label, address, provider, glyph, hue, chroma, sync_state) VALUES"
        " (1, 'a', 'a@x', 'jmap', 'home', 1, 0.1, 's'),"
        " (2, 'b', 'b@x', 'gmail-imap', 'home', 1, 0.1, 's'),"
        " (3, 'c', 'c@x', 'imap', 'home', 1, 0.1, 's'),"
        " (4, 'd', 'd@x', 'something', 'home', 1, 0.1, 's')");
  }
  auto store = reopen();
  Statement services = store.writer.prepare("SELECT service FROM accounts ORDER BY id");
  std::vector<std::string> got;
  while (services.step()) got.push_back(services.column_text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"fastmail", "google", "imap", "something"}));
}

TEST_F(MigrationData, OlderFilesForgetTheirSyncPosition) {
  // Steps 3, 4 and 7 each clear the position, and these are the versions just before them. From 6
  // only step 7 can do it; from 2 all three do.
  for (int version : {2, 3, 6}) {
    // Each round starts with a new file. In the first round there is none yet, and remove then
    // just returns false.
    std::filesystem::remove(file_);
    {
      Connection db = at_version(version);
      db.execute_batch(
          "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma, sync_state)"
          " VALUES (1, 'a', 'a@x', 'imap', 'home', 1, 0.1, '{\"folders\":{}}')");
    }
    auto store = reopen();
    EXPECT_EQ(scalar_int(store.writer, "SELECT count(*) FROM accounts WHERE sync_state IS NULL"), 1)
        << "from version " << version;
  }
}

TEST_F(MigrationData, StepSevenWorksOutContactsFromStoredMail) {
  {
    Connection db = at_version(6);
    // For Ann, step 7 compares '00000000000000000100Ann Old' with '00000000000000000200Ann New'
    // and cuts the 20 digits off the greater. Message 3 has no name, so it leaves the name alone
    // but still counts and moves her time to 300. In message 5 "garbage" and 7 aren't name and
    // address pairs and give no email, and the Cc that isn't JSON is read as an empty list.
    db.execute_batch(R"sql(
      INSERT INTO accounts (id, label, address, service, glyph, hue, chroma)
        VALUES (1, 'Me', 'me@home.example', 'imap', 'home', 1, 0.1),
               (2, 'Work', 'me@work.example', 'imap', 'home', 1, 0.1);
      INSERT INTO conversations (id, account_id, remote_thread_id) VALUES (1, 1, 't1'), (2, 2, 't2');
      INSERT INTO messages (id, conversation_id, account_id, remote_id, from_name, from_email,
                            to_json, cc_json, subject, snippet, sent_at) VALUES
        -- one sender written in two cases; the newest named message gives the name
        (1, 1, 1, 'm1', 'Ann Old', 'Ann@Example.com', '[]', '[]', 's', '', 100),
        (2, 1, 1, 'm2', 'Ann New', 'ann@example.com', '[]', '[]', 's', '', 200),
        (3, 1, 1, 'm3', '', 'ann@example.com', '[]', '[]', 's', '', 300),
        -- mail from the account itself is not a received contact
        (4, 1, 1, 'm4', 'Me', 'ME@home.example', '[["Bob", "bob@example.com"], [null, "me@home.example"]]',
            '[["Bobby", "BOB@example.com"], ["Ann To", "ann@example.com"]]', 's', '', 400),
        (5, 1, 1, 'm5', 'Me', 'me@home.example', '[[null, "carol@example.com"], "garbage", 7]', 'not json', 's', '', 150),
        -- the same people in another account are that account's own contacts
        (6, 2, 2, 'm6', 'Ann Work', 'ann@example.com', '[]', '[]', 's', '', 50),
        -- the account's address written into From of mail outside Sent vouches for nobody
        (7, 1, 1, 'm7', 'Me', 'me@home.example', '[[null, "dave@example.com"]]', '[]', 's', '', 500);
      INSERT INTO folders (id, account_id, remote_id, role, name) VALUES
        (1, 1, 'Sent', 'sent', 'Sent'), (2, 1, 'INBOX', 'inbox', 'Inbox');
      INSERT INTO message_folders (message_id, folder_id) VALUES (4, 1), (5, 1), (7, 2);
    )sql");
  }
  auto store = reopen();
  // The email is compared in lower case because the senders are grouped without regard to case,
  // and the table keeps the spelling of just one message of the group.
  Statement contacts = store.writer.prepare(
      "SELECT account_id || ' ' || lower(email) || ' ' || coalesce(name, '-') || ' ' || "
      "received_count || ' ' || sent_count || ' ' || last_at FROM contacts "
      "ORDER BY account_id, lower(email)");
  std::vector<std::string> rows;
  while (contacts.step()) rows.push_back(contacts.column_text(0));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      // received 3, and sent once on Cc: keeps its received name, newest time
                      "1 ann@example.com Ann New 3 1 400",
                      // on both To and Cc of one message: counted once, the newer name wins
                      "1 bob@example.com Bobby 0 1 400",
                      "1 carol@example.com - 0 1 150",
                      "2 ann@example.com Ann Work 1 0 50",
                  }));
}

TEST_F(MigrationData, PictureStepsCarryOverAndForgetTheRightRows) {
  {
    // Version 16 is the last with photo_misses and the last but one with the svg column, so the
    // rows below have the old shape for both steps 17 and 18.
    Connection db = at_version(16);
    db.execute_batch(R"sql(
      INSERT INTO photo_misses VALUES ('nobody@example.com', 123);
      INSERT INTO sender_logos (domain, svg, updated_at) VALUES ('brand.example', x'3c7376673e', 1);
      INSERT INTO logo_checks VALUES ('brand.example', 10), ('nologo.example', 10);
    )sql");
  }
  {
    Connection db = open_writer(file_);
    // Stops at 18 because the favicon row added below needs the kind column of step 18 and has to
    // be there before step 19 runs.
    migrate_schema_to(db, 18);
    EXPECT_EQ(scalar_int(db,
                         "SELECT count(*) FROM sender_photos WHERE sender = 'nobody@example.com'"
                         " AND checked_at = 123 AND image IS NULL AND content_type IS NULL"),
              1);
    // Domains seen without a logo are looked at again, for a favicon.
    EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM logo_checks"), 1);
    // The old row names neither kind nor content_type: both come from the column defaults, and the
    // image is unchanged under its new name.
    EXPECT_EQ(scalar_int(db,
                         "SELECT count(*) FROM sender_logos WHERE kind = 'bimi' AND "
                         "content_type = 'image/svg+xml' AND image = x'3c7376673e'"),
              1);
    db.execute_batch(
        "INSERT INTO sender_logos (domain, image, updated_at, kind, content_type) VALUES "
        "('fav.example', x'00', 1, 'favicon', 'image/png');"
        "INSERT INTO logo_checks VALUES ('fav.example', 10)");
  }
  auto store = reopen();
  // Favicons are looked at again; the checked logo's schedule stays.
  Statement left = store.writer.prepare("SELECT domain FROM logo_checks");
  ASSERT_TRUE(left.step());
  EXPECT_EQ(left.column_text(0), "brand.example");
  // No second row: the entry for fav.example was removed by step 19, the one for nologo.example
  // already by step 18.
  EXPECT_FALSE(left.step());
}

TEST_F(MigrationData, OperationsKeepTheirRowsAndNeverReuseAnId) {
  {
    // The last version before step 21 rebuilds the table, so ops still has ids that SQLite may
    // give out again.
    Connection db = at_version(20);
    // The ids have a gap, so a copy that numbered the rows afresh would show up as 1 and 2.
    db.execute_batch(R"sql(
      INSERT INTO accounts (id, label, address, service, glyph, hue, chroma)
        VALUES (1, 'Me', 'me@x.example', 'imap', 'home', 1, 0.1);
      INSERT INTO ops (id, account_id, kind, payload, attempts, next_try_at)
        VALUES (3, 1, 'move', '{}', 2, 50), (7, 1, 'send', '{"kind":"send"}', 0, 99);
    )sql");
  }
  auto store = reopen();
  Connection& db = store.writer;
  // Puts all rows into one string to compare; a started_at that is NULL becomes "-", because
  // joining NULL with || would make the whole entry NULL.
  Statement rows = db.prepare(
      "SELECT group_concat(id || ':' || kind || ':' || attempts || ':' || next_try_at || ':' || "
      "coalesce(started_at, '-'), ' ') FROM (SELECT * FROM ops ORDER BY id)");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_text(0), "3:move:2:50:- 7:send:0:99:-");
  // Ends the read before the same connection changes the table it was reading.
  rows.reset();
  // The newest operation goes; the next one still gets a new id.
  db.execute_batch("DELETE FROM ops WHERE id = 7");
  db.execute_batch("INSERT INTO ops (account_id, kind, payload) VALUES (1, 'move', '{}')");
  // With the counter at 7 from the copied rows, the next id is 8. Without AUTOINCREMENT SQLite
  // would take the highest id left, 3, and give out 4, and with 7 as the only later row deleted it
  // would come to 7 again in time.
  EXPECT_EQ(scalar_int(db, "SELECT max(id) FROM ops"), 8);
}

TEST_F(MigrationData, AFailingStepLeavesThePreviousVersion) {
  {
    // Step 16 first adds a column to messages and then creates a table called unsubscribed, so a
    // table of that name stops it halfway.
    Connection db = at_version(15);
    // Makes step 16's second statement fail after its first has run.
    db.execute_batch("CREATE TABLE unsubscribed (x)");
  }
  EXPECT_THROW(reopen(), DbError);
  {
    // Opened without migrating, to see the file just as the failed start left it.
    Connection db = open_writer(file_);
    EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 15);
    // The column was added before the failure, so its absence shows that the transaction took it
    // back.
    EXPECT_EQ(scalar_int(db,
                         "SELECT count(*) FROM pragma_table_info('messages') "
                         "WHERE name = 'unsubscribe'"),
              0);
    // With the obstacle gone the same file goes on from step 16, which it could not do if the
    // column had stayed.
    db.execute_batch("DROP TABLE unsubscribed");
  }
  auto store = reopen();
  EXPECT_EQ(scalar_int(store.writer, "PRAGMA user_version"), kSchemaVersion);
}

TEST_F(MigrationData, RepairsRebuildWhatACurrentFileLacks) {
  std::string healthy;
  {
    auto store = reopen();
    // Taken before the damage below, as the state the repairs have to bring back.
    healthy = dump_schema(store.writer);
    // The file stays at the current version, so no step will run when it is opened again and
    // whatever comes back is the work of the repairs.
    store.writer.execute_batch(R"sql(
      INSERT INTO accounts (id, label, address, service, glyph, hue, chroma, sync_state)
        VALUES (1, 'Me', 'me@x.example', 'imap', 'home', 1, 0.1, 'pos');
      INSERT INTO conversations (id, account_id, remote_thread_id) VALUES (1, 1, 't');
      INSERT INTO messages (id, conversation_id, account_id, remote_id, from_email, subject,
                            snippet, sent_at) VALUES (1, 1, 1, 'm', 'pat@y.example', '', '', 9);
      -- an old contacts table, and no drafts; safety keeps the columns step 7 added
      DROP TABLE contacts;
      CREATE TABLE contacts (address TEXT PRIMARY KEY, name TEXT, photo_ref TEXT,
                             first_seen INTEGER NOT NULL, message_count INTEGER NOT NULL DEFAULT 0)
        WITHOUT ROWID;
      DROP TABLE drafts;
    )sql");
  }
  auto store = reopen();
  EXPECT_EQ(scalar_int(store.writer, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(dump_schema(store.writer), healthy);
  // The message is still stored, so its sender is counted again: the repair fills the new table
  // and doesn't just create it.
  EXPECT_EQ(
      scalar_int(store.writer, "SELECT received_count FROM contacts WHERE email = 'pat@y.example'"),
      1);
  // The position 'pos' is gone because the repair also runs the last part of step 7, which clears
  // it.
  EXPECT_EQ(scalar_int(store.writer, "SELECT count(*) FROM accounts WHERE sync_state IS NULL"), 1);
}

TEST_F(MigrationData, RepairsAddOnlyTheSafetyColumnsThatAreMissing) {
  {
    // Steps 21 to 27 still run on this file before the repair. They don't use the column
    // `provisional`, so they get through without it; step 23 would fail without sender,
    // passed_auth, reply_domain or list_id. The index is dropped first because SQLite won't drop a
    // column that an index names.
    Connection db = at_version(20);
    // A file whose step 7 never reached contacts, and whose safety has part of its columns.
    db.execute_batch(R"sql(
      DROP TABLE contacts;
      CREATE TABLE contacts (address TEXT PRIMARY KEY) WITHOUT ROWID;
      DROP INDEX safety_provisional;
      ALTER TABLE safety DROP COLUMN provisional;
    )sql");
  }
  auto store = reopen();
  // Four columns from step 1 and eight from step 7. Seven of the eight were still there, and
  // adding one of them again would have made opening fail.
  EXPECT_EQ(scalar_int(store.writer, "SELECT count(*) FROM pragma_table_info('safety')"), 12);
  // The index went with the column and can only be made once the column is back, so this also
  // checks the order within the repair.
  EXPECT_EQ(scalar_int(store.writer,
                       "SELECT count(*) FROM sqlite_schema WHERE name = 'safety_provisional'"),
            1);
  EXPECT_EQ(
      scalar_int(store.writer,
                 "SELECT count(*) FROM pragma_table_info('contacts') WHERE name = 'account_id'"),
      1);
}

TEST_F(MigrationData, RepairsLeaveAHealthyFileAlone) {
  { auto store = reopen(); }
  auto store = reopen();
  // total_changes() counts the rows this connection has inserted, updated or deleted since it was
  // opened; the connection that built the file is closed by then.
  EXPECT_EQ(scalar_int(store.writer, "SELECT total_changes()"), 0);
}

TEST_F(MigrationData, AFileFromALaterProgramOpensUnchanged) {
  {
    auto store = reopen();
    // Two things are off at once: the version is one too high, and a table is missing that the
    // repair would put back if it ran.
    store.writer.execute_batch(
        fmt::format("DROP TABLE drafts; PRAGMA user_version = {}", kSchemaVersion + 1));
  }
  auto store = reopen();
  EXPECT_EQ(scalar_int(store.writer, "PRAGMA user_version"), kSchemaVersion + 1);
  // drafts is still missing, so the repairs were skipped as well as the steps.
  EXPECT_EQ(scalar_int(store.writer, "SELECT count(*) FROM sqlite_schema WHERE name = 'drafts'"),
            0);
}

TEST(OpenStore, AFileThatIsNotADatabaseIsRefusedUntouched) {
  TempDir dir;
  auto file = dir / "mail.db";
  // Long enough to hold a database header but without its signature, so SQLite refuses the file
  // instead of treating it as empty and new.
  std::string junk(4096, 'x');
  std::ofstream(file, std::ios::binary) << junk;
  // A try block rather than EXPECT_THROW, because the text of the error is checked too: SQLite's
  // reason and the path that open_store puts before it.
  try {
    open_store(file);
    FAIL() << "opened a file that is not a database";
  } catch (const DbError& error) {
    EXPECT_THAT(error.what(), HasSubstr("file is not a database"));
    EXPECT_THAT(error.what(), HasSubstr(file.string()));
  }
  EXPECT_EQ(read_file(file), junk);
  // No log was left beside the file, so the refusal came before write-ahead logging was turned on.
  EXPECT_FALSE(std::filesystem::exists(dir / "mail.db-wal"));
}

TEST(OpenStore, AMissingFolderIsAnErrorAndNothingIsCreated) {
  TempDir dir;
  auto file = dir / "absent" / "mail.db";
  try {
    open_store(file);
    FAIL() << "opened a file in a missing folder";
  } catch (const DbError& error) {
    EXPECT_THAT(error.what(), HasSubstr("unable to open database file"));
    EXPECT_THAT(error.what(), HasSubstr(file.string()));
  }
  // SQLite creates a missing file but not a missing folder, and open_store doesn't make one
  // either.
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

// The store is opened by a user who may not write the folder; root may write anywhere, so the
// child drops to an unprivileged user first.
void open_as_unprivileged_user(const std::filesystem::path& file) {
  // The group is given up first, because once the user has changed the process may no longer
  // change its group. Exit code 2 keeps a failure to do so apart from the outcome of the test.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
  try {
    open_store(file);
  } catch (const DbError& error) {
    std::fprintf(stderr, "refused: %s\n", error.what());
    // 0 means refused, as the test expects, and 1 below means the store was opened. _Exit leaves
    // at once, without the clean-up of the parent's objects that this child has copies of; the
    // message is already out, since stderr isn't buffered.
    std::_Exit(0);
  }
  std::_Exit(1);
}

TEST(OpenStoreDeathTest, AReadOnlyFolderIsAnErrorAndTheFileStaysAsItWas) {
  TempDir dir;
  auto file = dir / "mail.db";
  {
    Connection db = open_writer(file);
    // Left at an old version, so that opening it would have steps to run and thus something to
    // write.
    migrate_schema_to(db, 5);
    // Without a write-ahead log all content is in the main file, so comparing that one file is
    // enough.
    db.execute_batch("PRAGMA journal_mode = DELETE");
  }
  std::string before = read_file(file);
  ::chmod(dir.path().c_str(), 0555);
  ::chmod(file.c_str(), 0644);
  // Runs in a child process, so the change of user doesn't reach the rest of the tests. Under an
  // ordinary user the file itself can be written, but the log can't be created beside it in this
  // folder.
  EXPECT_EXIT(open_as_unprivileged_user(file), ::testing::ExitedWithCode(0), "refused: .*mail.db");
  // Here there is no file at all, and the folder doesn't allow one to be made.
  EXPECT_EXIT(open_as_unprivileged_user(dir / "new.db"), ::testing::ExitedWithCode(0),
              "refused: .*new.db");
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(read_file(file), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "new.db"));
}

TEST(SetPragma, QuotesTheValueAndRefusesOddNames) {
  TempDir dir;
  Connection db = Connection::open(dir / "p.db", OpenMode::Writer);
  // user_version takes any number and can be read back, which shows that a number in quotes is
  // still taken as a number.
  set_pragma(db, "user_version", "7");
  EXPECT_EQ(scalar_int(db, "PRAGMA user_version"), 7);
  // The first space already makes the name invalid, so this throws before any SQL is run.
  EXPECT_THROW(set_pragma(db, "user_version = 1; DROP TABLE x; --", "1"), DbError);
  db.execute_batch("CREATE TABLE x (a)");
  // The quote after "wal" is doubled, so all of the text is one value. It isn't a journal mode,
  // and SQLite ignores it without an error.
  set_pragma(db, "journal_mode", "wal'; DROP TABLE x; --");
  // The table is still there, so the DROP inside the value was never run as a statement.
  EXPECT_EQ(scalar_int(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'x'"), 1);
}

}  // namespace
}  // namespace envelark::store

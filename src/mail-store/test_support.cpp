// Helpers shared by the store's tests.
#include "mail-store/test_support.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "mail-store/schema.h"

namespace envelark::store::testing {

TempDir::TempDir() {
  // The process id keeps test processes running side by side apart, the counter keeps folders
  // within one process apart: process 812 gets envelark-test-812-0, then envelark-test-812-1. It
  // is atomic so that two threads can't draw the same number.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("envelark-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so a run that died before its destructor may have left a folder of
  // this name; its old files must not leak into this test.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal without throwing; an exception
  // leaving a destructor would terminate the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Connection open_writer(const std::filesystem::path& file) {
  Connection writer = Connection::open(file, OpenMode::Writer);
  set_pragma(writer, "journal_mode", "WAL");
  set_pragma(writer, "synchronous", "NORMAL");
  set_pragma(writer, "foreign_keys", "ON");
  set_pragma(writer, "temp_store", "MEMORY");
  return writer;
}

std::string dump_schema(Connection& connection) {
  std::string out;
  // Sorting by name makes the dump independent of the order of creation. The indexes SQLite makes
  // itself for UNIQUE and PRIMARY KEY have a NULL `sql`, read here as an empty text.
  Statement objects = connection.prepare(
      "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY name");
  while (objects.step()) {
    std::string type = objects.column_text(0);
    std::string name = objects.column_text(1);
    out +=
        type + " " + name + " on " + objects.column_text(2) + ": " + objects.column_text(3) + "\n";
    if (type != "table") continue;
    // `table_xinfo` also lists generated and hidden columns, which `table_info` leaves out. A
    // column without a default and one with DEFAULT NULL come out alike.
    Statement columns = connection.prepare(
        "SELECT name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk, hidden "
        "FROM pragma_table_xinfo(?1) ORDER BY cid");
    columns.bind(1, name);
    while (columns.step()) {
      out += "  " + columns.column_text(0) + " " + columns.column_text(1) +
             " notnull=" + std::to_string(columns.column_int(2)) +
             " default=" + columns.column_text(3) + " pk=" + std::to_string(columns.column_int(4)) +
             " hidden=" + std::to_string(columns.column_int(5)) + "\n";
    }
  }
  return out;
}

std::int64_t scalar_int(Connection& connection, const std::string& sql) {
  Statement statement = connection.prepare(sql);
  if (!statement.step()) throw std::runtime_error("no row: " + sql);
  return statement.column_int(0);
}

}  // namespace envelark::store::testing

namespace envelark::store::testing {

void StoreTest::add_account(std::int64_t id, std::string_view address, std::string_view service) {
  db_.prepare(
         "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
         "VALUES (?1, 'Account', ?2, ?3, 'home', 245, 0.14)")
      .bind_all(id, address, service)
      .run();
}

std::int64_t StoreTest::add_folder(std::int64_t account_id, std::string_view remote_id, Role role) {
  // ?2 appears twice: the remote id also serves as the folder's name.
  db_.prepare("INSERT INTO folders (account_id, remote_id, role, name) VALUES (?1, ?2, ?3, ?2)")
      .bind_all(account_id, remote_id, role_name(role))
      .run();
  // The connection remembers only its latest insert, so this has to be read before anything else
  // is inserted through `db_`.
  return db_.last_insert_rowid();
}

NewMessage plain_message(std::int64_t account_id, std::string remote_id, std::string thread_id,
                         std::int64_t sent_at, std::int64_t folder) {
  NewMessage m;
  m.account_id = account_id;
  m.remote_id = std::move(remote_id);
  m.thread_id = std::move(thread_id);
  if (folder) m.folder_ids.push_back(folder);
  m.from_email = "pat@sender.example";
  m.from_name = "Pat Sender";
  m.to.push_back({"me@home.example", std::nullopt});
  // The parameter was moved from above, so the texts are built from `m.remote_id`; for "a" the
  // subject is "Subject of a".
  m.subject = "Subject of " + m.remote_id;
  m.snippet = "snippet of " + m.remote_id;
  m.text = "Body of " + m.remote_id;
  m.sent_at = sent_at;
  m.unread = true;
  return m;
}

std::int64_t StoreTest::message_id(std::int64_t account_id, std::string_view remote_id) {
  Statement select =
      db_.prepare("SELECT id FROM messages WHERE account_id = ?1 AND remote_id = ?2");
  select.bind_all(account_id, remote_id);
  // Throwing stops a test that names a wrong message here, before it can go on with a made-up id.
  if (!select.step()) throw std::runtime_error("no such message");
  return select.column_int(0);
}

std::vector<std::int64_t> StoreTest::search_rows(std::string_view match) {
  Statement select =
      db_.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid");
  select.bind(1, match);
  std::vector<std::int64_t> rows;
  while (select.step()) rows.push_back(select.column_int(0));
  return rows;
}

}  // namespace envelark::store::testing

// Helpers shared by the store's tests.
#include "mail-store/test_support.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "mail-store/schema.h"

namespace envelark::store::testing {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("envelark-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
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
  Statement objects = connection.prepare(
      "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY name");
  while (objects.step()) {
    std::string type = objects.column_text(0);
    std::string name = objects.column_text(1);
    out +=
        type + " " + name + " on " + objects.column_text(2) + ": " + objects.column_text(3) + "\n";
    if (type != "table") continue;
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

// Reading and writing the `settings` table.
#include "mail-store/settings.h"

namespace envelark::store {

// A missing row gives `nullopt`, while a row holding an empty text gives an engaged, empty string.
std::optional<std::string> read_setting(Connection& connection, std::string_view key) {
  Statement select = connection.cached("SELECT value FROM settings WHERE key = ?1");
  select.bind(1, key);
  if (!select.step()) return std::nullopt;
  return select.column_text(0);
}

void write_setting(Connection& connection, std::string_view key,
                   const std::optional<std::string>& value) {
  if (value) {
    // The conflict clause relies on `key` being unique in the table. One statement covers both
    // insert and replace, so callers need not look for the row first.
    Statement upsert = connection.cached(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    upsert.bind_all(key, *value).run();
  } else {
    Statement remove = connection.cached("DELETE FROM settings WHERE key = ?1");
    remove.bind(1, key).run();
  }
}

}  // namespace envelark::store

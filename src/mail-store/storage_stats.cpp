// Storage statistics through the pragmas, `dbstat` and `octet_length`.
#include "mail-store/storage_stats.h"

namespace envelark::store {

namespace {

std::int64_t pragma_int(Connection& connection, const char* sql) {
  Statement statement = connection.prepare(sql);
  if (!statement.step()) throw no_rows_error();
  return statement.column_int(0);
}

}  // namespace

std::uint64_t free_page_bytes(Connection& connection) {
  std::int64_t pages = pragma_int(connection, "PRAGMA freelist_count");
  std::int64_t size = pragma_int(connection, "PRAGMA page_size");
  // Checked while still signed: a count of -1 cast to unsigned would become a factor near 2^64.
  if (pages < 1 || size < 1) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

std::int64_t table_bytes(Connection& connection, std::span<const std::string> patterns) {
  std::vector<std::string> names;
  {
    Statement matching = connection.prepare("SELECT name FROM sqlite_schema WHERE name LIKE ?1");
    for (const std::string& pattern : patterns) {
      // One prepared statement serves all patterns, and SQLite refuses a new binding on a stepped
      // statement until it is reset.
      matching.reset();
      matching.bind(1, pattern);
      while (matching.step()) names.push_back(matching.column_text(0));
    }
  }
  // With `aggregate = TRUE`, `dbstat` gives one row per b-tree instead of one per page. A matched
  // name without a b-tree, such as a view or a virtual table, sums no rows; coalesce makes that
  // NULL a 0.
  Statement pages = connection.prepare(
      "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ?1 AND aggregate = TRUE");
  std::int64_t total = 0;
  for (const std::string& name : names) {
    pages.reset();
    pages.bind(1, name);
    if (!pages.step()) continue;
    std::int64_t bytes = pages.column_int(0);
    if (bytes >= 1) total += bytes;
  }
  return total;
}

std::vector<AccountMailBytes> account_mail_bytes(Connection& connection) {
  // The left join keeps messages without a body, whose NULL lengths count as 0: a 5-byte subject
  // and a 7-byte snippet alone give 12. count(*) counts joined rows, so it equals the number of
  // messages only while a message has at most one `bodies` row.
  Statement select = connection.prepare(
      "SELECT m.account_id, count(*), "
      "coalesce(sum(coalesce(octet_length(m.subject), 0) + coalesce(octet_length(m.snippet), 0) "
      "+ coalesce(octet_length(b.text), 0) + coalesce(octet_length(b.sanitised_html), 0)), 0) "
      "FROM messages m LEFT JOIN bodies b ON b.message_id = m.id GROUP BY m.account_id");
  std::vector<AccountMailBytes> rows;
  while (select.step()) {
    std::int64_t bytes = select.column_int(2);
    rows.push_back({select.column_int(0), select.column_int(1),
                    bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes)});
  }
  return rows;
}

}  // namespace envelark::store

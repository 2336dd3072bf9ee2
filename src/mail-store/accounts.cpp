// Reading accounts and folders, and the folder upsert.
#include "mail-store/accounts.h"

#include "mail-store/json_columns.h"

namespace envelark::store {

const std::string_view kFolderListQuery =
    "SELECT f.id, f.account_id, f.remote_id, f.role, f.name, "
    "(SELECT count(*) FROM conversation_folders cf JOIN conversations c ON c.id = "
    "cf.conversation_id "
    "WHERE cf.folder_id = f.id AND c.unread_count > 0) "
    "FROM folders f WHERE f.account_id = ?1 "
    "ORDER BY CASE f.role WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 "
    "WHEN 'archive' THEN 3 WHEN 'spam' THEN 4 WHEN 'trash' THEN 5 ELSE 6 END, f.name";

std::vector<AccountRow> list_accounts_rows(Connection& connection) {
  Statement select = connection.cached(
      "SELECT id, label, address, service, glyph, hue, chroma, servers FROM accounts "
      "ORDER BY id");
  std::vector<AccountRow> rows;
  while (select.step()) {
    rows.push_back({
        .id = select.column_int(0),
        .label = select.column_text(1),
        .address = select.column_text(2),
        .service = service_from_stored(select.column_text(3)),
        .glyph = select.column_text(4),
        .hue = select.column_real(5),
        .chroma = select.column_real(6),
        .servers = read_servers_json(select.column_opt_text(7)),
    });
  }
  return rows;
}

Folder read_folder_row(const Statement& row) {
  return {
      .id = row.column_int(0),
      .account_id = row.column_int(1),
      .remote_id = row.column_text(2),
      .role = role_from_stored(row.column_text(3)),
      .name = row.column_text(4),
      .unread = row.column_int(5),
  };
}

std::vector<Folder> list_folder_rows(Connection& connection, std::int64_t account_id) {
  Statement select = connection.cached(kFolderListQuery);
  select.bind(1, account_id);
  std::vector<Folder> folders;
  while (select.step()) folders.push_back(read_folder_row(select));
  return folders;
}

std::int64_t upsert_folder(Connection& connection, std::int64_t account_id,
                           std::string_view remote_id, Role role, std::string_view name) {
  Statement upsert = connection.prepare(
      "INSERT INTO folders (account_id, remote_id, role, name) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (account_id, remote_id) DO UPDATE SET role = excluded.role, "
      "name = excluded.name RETURNING id");
  upsert.bind_all(account_id, remote_id, role_name(role), name);
  if (!upsert.step()) throw no_rows_error();
  std::int64_t id = upsert.column_int(0);
  upsert.run();
  return id;
}

std::optional<std::int64_t> get_role_folder_id(Connection& connection, std::int64_t account_id,
                                               Role role) {
  Statement select =
      connection.cached("SELECT id FROM folders WHERE account_id = ?1 AND role = ?2 LIMIT 1");
  select.bind_all(account_id, role_name(role));
  if (!select.step()) return std::nullopt;
  return select.column_int(0);
}

std::optional<std::string> get_role_folder_remote_id(Connection& connection,
                                                     std::int64_t account_id, Role role) {
  Statement select = connection.cached(
      "SELECT remote_id FROM folders WHERE account_id = ?1 AND role = ?2 LIMIT 1");
  select.bind_all(account_id, role_name(role));
  if (!select.step()) return std::nullopt;
  return select.column_text(0);
}

std::vector<std::pair<std::int64_t, std::int64_t>> unread_inbox_counts(Connection& connection) {
  // Only unread conversations are visited: the partial index, then their folder links, then
  // the folders, in that order (CROSS JOIN fixes it).
  Statement select = connection.cached(
      "SELECT f.account_id, count(*) "
      "FROM conversations c INDEXED BY conversations_unread "
      "CROSS JOIN conversation_folders cf ON cf.conversation_id = c.id "
      "CROSS JOIN folders f ON f.id = cf.folder_id "
      "WHERE c.unread_count > 0 AND f.role = 'inbox' GROUP BY f.account_id");
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  while (select.step()) counts.emplace_back(select.column_int(0), select.column_int(1));
  return counts;
}

}  // namespace envelark::store

// Reading accounts and folders, and the folder upsert.
#include "mail-store/accounts.h"

#include "mail-store/json_columns.h"

namespace envelark::store {

// Maps account and folder rows to structs and back, through SQL run on the caller's Connection.
// Columns are read by position, so a SELECT list and the code reading it must change together;
// this query is paired with read_folder_row. An account is created by insert_account, and its
// servers are stored separately by set_account_servers under the returned id. delete_account_rows
// does its work in a transaction; the other functions open none, so a caller that needs several of
// them to succeed or fail together must provide it.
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
    // The servers column is read as optional because insert_account doesn't fill it.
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

// The row's existence is the answer, so the selected value is never read.
bool account_exists(Connection& connection, std::int64_t account_id) {
  Statement exists = connection.cached("SELECT 1 FROM accounts WHERE id = ?1");
  exists.bind(1, account_id);
  return exists.step();
}

std::int64_t insert_account(Connection& connection, std::string_view label,
                            std::string_view address, Service service, std::string_view glyph,
                            double hue, double chroma) {
  Statement insert = connection.prepare(
      "INSERT INTO accounts (label, address, service, glyph, hue, chroma) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  insert.bind_all(label, address, service_name(service), glyph, hue, chroma);
  insert.run();
  // SQLite keeps this value per connection, so it must be read before anything else is inserted on
  // the same one.
  return connection.last_insert_rowid();
}

// Replaces the whole stored server set, with no merging. An unknown id matches no row and changes
// nothing.
void set_account_servers(Connection& connection, std::int64_t account_id,
                         const MailServers& servers) {
  connection.prepare("UPDATE accounts SET servers = ?2 WHERE id = ?1")
      .bind_all(account_id, write_servers_json(servers))
      .run();
}

// Leaves address, service and servers as they are.
void update_account_details(Connection& connection, std::int64_t account_id, std::string_view label,
                            std::string_view glyph, double hue, double chroma) {
  connection
      .prepare("UPDATE accounts SET label = ?2, glyph = ?3, hue = ?4, chroma = ?5 WHERE id = ?1")
      .bind_all(account_id, label, glyph, hue, chroma)
      .run();
}

// The search rows must go first: their keys are found through the account's messages, and once
// those are gone the subquery finds nothing.
void delete_account_row(Connection& connection, std::int64_t account_id) {
  connection
      .prepare(
          "DELETE FROM messages_fts WHERE rowid IN "
          "(SELECT search_key FROM messages WHERE account_id = ?1)")
      .bind(1, account_id)
      .run();
  connection.prepare("DELETE FROM accounts WHERE id = ?1").bind(1, account_id).run();
}

// Returns the ids of the account's attachments. They are collected before the deletion because the
// join needs the message rows.
std::vector<std::int64_t> delete_account_rows(Connection& connection, std::int64_t account_id) {
  // The id is bound as text because the settings query measures and joins it as a string. For "7"
  // it compares the last two characters of each key with ":7" and ".7", so "identities:17" is not
  // touched.
  const std::string id_text = std::to_string(account_id);
  return with_transaction(connection, [&] {
    std::vector<std::int64_t> attachments;
    Statement select = connection.prepare(
        "SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id "
        "WHERE m.account_id = ?1");
    select.bind(1, account_id);
    while (select.step()) attachments.push_back(select.column_int(0));
    // Per-account settings carry the id after ":" or "." ("identities:7",
    // "notifications.muted.7"); a new account given the same id must not inherit them.
    connection
        .prepare(
            "DELETE FROM settings WHERE substr(key, -length(?1) - 1) IN (':' || ?1, '.' || ?1)")
        .bind(1, id_text)
        .run();
    delete_account_row(connection, account_id);
    return attachments;
  });
}

// Expects the columns in the order of kFolderListQuery. The sixth counts conversations with unread
// mail, not unread messages.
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

// Folders come in a fixed role order, from inbox to trash; all others follow, and folders of equal
// rank are sorted by name.
std::vector<Folder> list_folder_rows(Connection& connection, std::int64_t account_id) {
  Statement select = connection.cached(kFolderListQuery);
  select.bind(1, account_id);
  std::vector<Folder> folders;
  while (select.step()) folders.push_back(read_folder_row(select));
  return folders;
}

// An account's folder is recognised by its remote_id. If it is already stored, it keeps its id, so
// links to it stay valid, and takes the new role and name. RETURNING gives the id in both cases.
std::int64_t upsert_folder(Connection& connection, std::int64_t account_id,
                           std::string_view remote_id, Role role, std::string_view name) {
  Statement upsert = connection.prepare(
      "INSERT INTO folders (account_id, remote_id, role, name) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (account_id, remote_id) DO UPDATE SET role = excluded.role, "
      "name = excluded.name RETURNING id");
  upsert.bind_all(account_id, remote_id, role_name(role), name);
  if (!upsert.step()) throw no_rows_error();
  // The id is copied out while the statement still stands on the returned row.
  std::int64_t id = upsert.column_int(0);
  upsert.run();
  return id;
}

// None when the account has no folder with this role. If several share it, the query sets no order
// among them.
std::optional<std::int64_t> get_role_folder_id(Connection& connection, std::int64_t account_id,
                                               Role role) {
  Statement select =
      connection.cached("SELECT id FROM folders WHERE account_id = ?1 AND role = ?2 LIMIT 1");
  select.bind_all(account_id, role_name(role));
  if (!select.step()) return std::nullopt;
  return select.column_int(0);
}

// Matches like get_role_folder_id, but gives the remote_id.
std::optional<std::string> get_role_folder_remote_id(Connection& connection,
                                                     std::int64_t account_id, Role role) {
  Statement select = connection.cached(
      "SELECT remote_id FROM folders WHERE account_id = ?1 AND role = ?2 LIMIT 1");
  select.bind_all(account_id, role_name(role));
  if (!select.step()) return std::nullopt;
  return select.column_text(0);
}

// Gives pairs of account id and count. An account with no unread inbox conversation has no pair at
// all, so callers must read absence as zero. INDEXED BY makes SQLite reject the statement if that
// index is missing or can't serve the query, so the unread_count condition must stay in step with
// the index.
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

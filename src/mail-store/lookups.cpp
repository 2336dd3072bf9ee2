// Sync bookkeeping and look-ups.
#include "mail-store/lookups.h"

#include <sqlite3.h>

#include <unordered_set>

#include <fmt/format.h>

#include "mail-store/json_columns.h"
#include "mail-store/queue.h"

namespace envelark::store {

std::optional<std::string> get_sync_state(Connection& connection, std::int64_t account_id) {
  Statement select = connection.cached("SELECT sync_state FROM accounts WHERE id = ?1");
  select.bind(1, account_id);
  if (!select.step()) throw no_rows_error();
  return select.column_opt_text(0);
}

std::int64_t set_sync_state(Connection& connection, std::int64_t account_id,
                            const std::optional<std::string>& state) {
  Statement update = connection.cached("UPDATE accounts SET sync_state = ?2 WHERE id = ?1");
  update.bind_all(account_id, state).run();
  return connection.changes();
}

std::optional<FirstSyncPosition> get_first_sync_position(Connection& connection,
                                                         std::int64_t account_id) {
  Statement select =
      connection.cached("SELECT first_sync_position, first_sync_after FROM accounts WHERE id = ?1");
  select.bind(1, account_id);
  if (!select.step()) throw no_rows_error();
  auto position = select.column_opt_text(0);
  if (!position) return std::nullopt;
  return FirstSyncPosition{std::move(*position), select.column_opt_text(1)};
}

std::int64_t set_first_sync_position(Connection& connection, std::int64_t account_id,
                                     const std::optional<std::string>& position,
                                     const std::optional<std::string>& after) {
  Statement update = connection.cached(
      "UPDATE accounts SET first_sync_position = ?2, first_sync_after = ?3 WHERE id = ?1");
  update.bind_all(account_id, position, after).run();
  return connection.changes();
}

std::vector<std::string> vanished_remote_ids(Connection& connection, std::int64_t account_id,
                                             std::span<const std::string> present,
                                             EmptyListMeans when_empty) {
  if (present.empty() && when_empty == EmptyListMeans::NothingKnown) return {};
  std::unordered_set<std::string_view> listed(present.begin(), present.end());
  Statement select = connection.cached("SELECT remote_id FROM messages WHERE account_id = ?1");
  select.bind(1, account_id);
  std::vector<std::string> vanished;
  while (select.step()) {
    std::string remote_id = select.column_text(0);
    if (!listed.contains(remote_id)) vanished.push_back(std::move(remote_id));
  }
  return vanished;
}

std::int64_t get_conversation_account(Connection& connection, std::int64_t conversation_id) {
  Statement select = connection.cached("SELECT account_id FROM conversations WHERE id = ?1");
  select.bind(1, conversation_id);
  if (!select.step()) throw no_rows_error();
  return select.column_int(0);
}

std::vector<std::string> conversation_remote_ids(Connection& connection,
                                                 RemoteIdSelection selection,
                                                 std::int64_t conversation_id) {
  std::string_view sql;
  switch (selection) {
    case RemoteIdSelection::Unread:
      sql = "SELECT remote_id FROM messages WHERE conversation_id = ?1 AND unread <> 0";
      break;
    case RemoteIdSelection::Read:
      sql = "SELECT remote_id FROM messages WHERE conversation_id = ?1 AND unread = 0";
      break;
    case RemoteIdSelection::Flagged:
      sql = "SELECT remote_id FROM messages WHERE conversation_id = ?1 AND flagged <> 0";
      break;
    case RemoteIdSelection::Newest:
      sql =
          "SELECT remote_id FROM messages WHERE conversation_id = ?1 "
          "ORDER BY sent_at DESC, id DESC LIMIT 1";
      break;
  }
  Statement select = connection.cached(sql);
  select.bind(1, conversation_id);
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.column_text(0));
  return ids;
}

Moved move_conversation_messages(Connection& connection, std::int64_t conversation_id,
                                 std::int64_t from, std::int64_t to) {
  std::int64_t account = get_conversation_account(connection, conversation_id);
  for (std::int64_t folder : {from, to}) {
    if (get_folder_account(connection, folder) != account)
      throw DbError(SQLITE_CONSTRAINT, fmt::format("folder {} belongs to another account", folder));
  }
  Moved moved{{}, from, to};
  {
    Statement select = connection.cached(
        "SELECT m.id FROM messages m JOIN message_folders mf ON mf.message_id = m.id "
        "WHERE m.conversation_id = ?1 AND mf.folder_id = ?2");
    select.bind_all(conversation_id, from);
    while (select.step()) moved.message_ids.push_back(select.column_int(0));
  }
  change_message_folders(connection, moved.message_ids, from, to);
  return moved;
}

ThreadReferences get_thread_references(Connection& connection, std::int64_t conversation_id) {
  Statement select = connection.cached(
      "SELECT rfc_id, rfc_references FROM messages WHERE conversation_id = ?1 "
      "ORDER BY sent_at DESC, id DESC LIMIT 1");
  select.bind(1, conversation_id);
  ThreadReferences result;
  if (!select.step()) return result;
  auto rfc_id = select.column_opt_text(0);
  result.references = read_string_list_json(select.column_text(1));
  if (rfc_id) {
    result.in_reply_to.push_back(*rfc_id);
    result.references.push_back(std::move(*rfc_id));
  }
  return result;
}

std::optional<AttachmentBlob> get_attachment_blob(Connection& connection,
                                                  std::int64_t attachment_id) {
  Statement select = connection.cached(
      "SELECT m.account_id, a.blob_ref, a.name, a.mime_type FROM attachments a "
      "JOIN messages m ON m.id = a.message_id WHERE a.id = ?1");
  select.bind(1, attachment_id);
  if (!select.step()) return std::nullopt;
  AttachmentBlob blob{select.column_int(0), select.column_text(1), select.column_text(2),
                      select.column_text(3)};
  if (blob.blob_ref.empty())
    throw DbError(SQLITE_MISMATCH, "the database holds an attachment without its part reference");
  return blob;
}

std::vector<DatedMessage> older_messages_page(
    Connection& connection, std::int64_t account_id, bool only_cleaned,
    std::optional<std::pair<std::int64_t, std::int64_t>> before) {
  constexpr std::int64_t kNewest = INT64_MAX;
  auto [sent_at, id] = before.value_or(std::pair{kNewest, kNewest});
  Statement select = connection.cached(
      "SELECT m.sent_at, m.id, m.remote_id FROM messages m "
      "LEFT JOIN bodies b ON b.message_id = m.id "
      "WHERE m.account_id = ?1 AND (m.sent_at, m.id) < (?2, ?3) "
      "AND (?5 = 0 OR b.sanitised_html IS NOT NULL) "
      "ORDER BY m.sent_at DESC, m.id DESC LIMIT ?4");
  select.bind_all(account_id, sent_at, id, static_cast<std::int64_t>(kOlderMessagesPage),
                  only_cleaned);
  std::vector<DatedMessage> page;
  while (select.step())
    page.push_back({select.column_int(0), select.column_int(1), select.column_text(2)});
  return page;
}

std::int64_t execute_sql(Connection& connection, std::string_view sql, std::string_view argument) {
  Statement statement = connection.prepare(sql);
  int parameters = sqlite3_bind_parameter_count(statement.raw());
  if (parameters != 1)
    throw DbError(SQLITE_RANGE,
                  fmt::format("the statement has {} parameters, not one", parameters));
  statement.bind(1, argument).run();
  return connection.changes();
}

}  // namespace envelark::store

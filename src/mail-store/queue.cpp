// The operation queue and the local folder change.
#include "mail-store/queue.h"

#include <sqlite3.h>

#include <set>
#include <vector>

#include <fmt/format.h>

#include "mail-store/ingest.h"

namespace envelark::store {

namespace {

[[noreturn]] void other_account(std::int64_t folder_id) {
  throw DbError(SQLITE_CONSTRAINT, fmt::format("folder {} belongs to another account", folder_id));
}

}  // namespace

std::int64_t enqueue_op(Connection& connection, std::int64_t account_id, const MailOp& op,
                        std::int64_t next_try_at) {
  Statement insert = connection.cached(
      "INSERT INTO ops (account_id, kind, payload, next_try_at) VALUES (?1, ?2, ?3, ?4)");
  insert.bind_all(account_id, mail_op_kind(op), write_mail_op_json(op), next_try_at).run();
  return connection.last_insert_rowid();
}

std::string get_folder_remote_id(Connection& connection, std::int64_t folder_id) {
  Statement select = connection.cached("SELECT remote_id FROM folders WHERE id = ?1");
  select.bind(1, folder_id);
  if (!select.step()) throw no_rows_error();
  return select.column_text(0);
}

std::int64_t get_folder_account(Connection& connection, std::int64_t folder_id) {
  Statement select = connection.cached("SELECT account_id FROM folders WHERE id = ?1");
  select.bind(1, folder_id);
  if (!select.step()) throw no_rows_error();
  return select.column_int(0);
}

void change_message_folders(Connection& connection, std::span<const std::int64_t> message_ids,
                            std::int64_t from, std::int64_t to) {
  with_transaction(connection, [&] {
    // Both folders first: a move between accounts, or to a folder that isn't there, would
    // queue an op that names another account's folder to this account's server.
    std::int64_t account = get_folder_account(connection, to);
    if (get_folder_account(connection, from) != account) other_account(from);

    std::vector<std::string> remote_ids;
    std::set<std::int64_t> conversations;
    {
      Statement find = connection.cached(
          "SELECT remote_id, conversation_id, account_id FROM messages WHERE id = ?1");
      Statement leave =
          connection.cached("DELETE FROM message_folders WHERE message_id = ?1 AND folder_id = ?2");
      Statement enter = connection.cached(
          "INSERT OR IGNORE INTO message_folders (message_id, folder_id) VALUES (?1, ?2)");
      for (std::int64_t id : message_ids) {
        find.reset();
        find.bind(1, id);
        if (!find.step()) continue;
        std::string remote_id = find.column_text(0);
        std::int64_t conversation_id = find.column_int(1);
        if (find.column_int(2) != account) other_account(to);
        find.reset();
        leave.reset();
        leave.bind_all(id, from).run();
        enter.reset();
        enter.bind_all(id, to).run();
        remote_ids.push_back(std::move(remote_id));
        conversations.insert(conversation_id);
      }
    }
    for (std::int64_t id : conversations) refresh_conversation(connection, id);
    if (remote_ids.empty()) return;
    Move move{std::move(remote_ids),
              {get_folder_remote_id(connection, from)},
              {get_folder_remote_id(connection, to)}};
    enqueue_op(connection, account, move, 0);
  });
}

void move_message_locally(Connection& connection, const Moved& moved) {
  change_message_folders(connection, moved.message_ids, moved.to, moved.from);
}

}  // namespace envelark::store

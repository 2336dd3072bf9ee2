// Read, flag, mark-folder-read and snooze in the store, each with its ops in one transaction.
#include "mail-store/mail_actions.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/queue.h"

namespace envelark::store {

namespace {

// Reports a mismatch by throwing, so the exception leaves through the caller's with_transaction
// and rolls it back.
void require_folder_of(Connection& connection, std::int64_t folder_id, std::int64_t account_id) {
  if (get_folder_account(connection, folder_id) != account_id)
    throw DbError(SQLITE_CONSTRAINT,
                  fmt::format("folder {} belongs to another account", folder_id));
}

// Thrown inside a transaction to roll it back without an error.
struct TooLate {};

}  // namespace

std::int64_t set_conversation_read(Connection& connection, std::int64_t conversation_id,
                                   bool read) {
  return with_transaction(connection, [&] {
    const std::int64_t account = get_conversation_account(connection, conversation_id);
    // Read before the UPDATE, which overwrites the very state this selects by. With a and c unread
    // and b read, marking the conversation unread yields just b.
    std::vector<std::string> changing = conversation_remote_ids(
        connection, read ? RemoteIdSelection::Unread : RemoteIdSelection::Read, conversation_id);
    connection.cached("UPDATE messages SET unread = ?2 WHERE conversation_id = ?1")
        .bind_all(conversation_id, !read)
        .run();
    // Comes after the UPDATE because the conversation's unread count has to reflect the new
    // message rows.
    refresh_conversation(connection, conversation_id);
    if (!changing.empty()) enqueue_op(connection, account, SetRead{std::move(changing), read}, 0);
    return account;
  });
}

std::int64_t set_conversation_flagged(Connection& connection, std::int64_t conversation_id,
                                      bool flagged) {
  return with_transaction(connection, [&] {
    const std::int64_t account = get_conversation_account(connection, conversation_id);
    // Clearing must collect the flagged ids before the UPDATE wipes the flags. For flagging,
    // Newest has to pick the same message as the ORDER BY below, or the op would name a different
    // message from the row changed.
    std::vector<std::string> changing = conversation_remote_ids(
        connection, flagged ? RemoteIdSelection::Newest : RemoteIdSelection::Flagged,
        conversation_id);
    connection
        .cached(flagged ? "UPDATE messages SET flagged = 1 WHERE id = (SELECT id FROM messages "
                          "WHERE conversation_id = ?1 ORDER BY sent_at DESC, id DESC LIMIT 1)"
                        : "UPDATE messages SET flagged = 0 WHERE conversation_id = ?1")
        .bind(1, conversation_id)
        .run();
    refresh_conversation(connection, conversation_id);
    if (!changing.empty())
      enqueue_op(connection, account, SetFlagged{std::move(changing), flagged}, 0);
    return account;
  });
}

std::int64_t mark_folder_read(Connection& connection, std::int64_t folder_id) {
  return with_transaction(connection, [&] {
    const std::int64_t account = get_folder_account(connection, folder_id);
    std::vector<std::string> remote_ids;
    // A set, because the SELECT yields a conversation once per unread message and one refresh for
    // each is enough.
    std::set<std::int64_t> conversations;
    {
      // Runs before the UPDATE, after which m.unread would match nothing. The inner block ends
      // this statement's life before the same table is written.
      Statement select = connection.cached(
          "SELECT m.remote_id, m.conversation_id FROM messages m "
          "JOIN message_folders mf ON mf.message_id = m.id WHERE mf.folder_id = ?1 AND m.unread");
      select.bind(1, folder_id);
      while (select.step()) {
        remote_ids.push_back(select.column_text(0));
        conversations.insert(select.column_int(1));
      }
    }
    connection
        .cached(
            "UPDATE messages SET unread = 0 WHERE unread AND id IN "
            "(SELECT message_id FROM message_folders WHERE folder_id = ?1)")
        .bind(1, folder_id)
        .run();
    for (std::int64_t id : conversations) refresh_conversation(connection, id);
    // With 1002 ids, `at` takes the values 0, 500 and 1000, giving ops of 500, 500 and 2 messages.
    // An empty list queues nothing.
    for (std::size_t at = 0; at < remote_ids.size(); at += kFolderReadChunk) {
      const auto first = remote_ids.begin() + static_cast<std::ptrdiff_t>(at);
      // The minimum keeps the last chunk inside the vector: at 1000 of 1002 ids it ends at 1002,
      // not 1500.
      const auto last = remote_ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                 remote_ids.size(), at + kFolderReadChunk));
      enqueue_op(connection, account, SetRead{{first, last}, true}, 0);
    }
    return account;
  });
}

Snoozed snooze_conversation(Connection& connection, std::int64_t conversation_id, std::int64_t from,
                            std::int64_t snoozed_folder, std::int64_t until) {
  return with_transaction(connection, [&] {
    const std::int64_t account = get_conversation_account(connection, conversation_id);
    // Both folders are checked before the first write.
    require_folder_of(connection, from, account);
    require_folder_of(connection, snoozed_folder, account);
    Snoozed snoozed{{{}, from, snoozed_folder}, {}};
    {
      Statement select = connection.cached(
          "SELECT m.id FROM messages m JOIN message_folders mf ON mf.message_id = m.id "
          "WHERE m.conversation_id = ?1 AND mf.folder_id = ?2");
      select.bind_all(conversation_id, from);
      while (select.step()) snoozed.moved.message_ids.push_back(select.column_int(0));
    }
    // Besides changing the folders locally, this queues the move that is due at once. That op's id
    // is not kept in `back`, so an undo does not withdraw it but queues an opposite move.
    auto moved = change_message_folders_in_transaction(connection, snoozed.moved.message_ids, from,
                                                       snoozed_folder);
    // Nothing moved, either because `from` held none of the conversation or because it is the
    // Snoozed folder itself. In the second case message_ids is still filled, so an empty `back` is
    // the sign that no return was queued.
    if (!moved) return snoozed;
    // Copies the remote ids, since the set-read op below needs them too.
    Move back{moved->remote_ids,
              {get_folder_remote_id(connection, snoozed_folder)},
              {get_folder_remote_id(connection, from)}};
    // The move goes in first and the set-read second: undo_snooze matches each position in `back`
    // against kReturnKinds.
    snoozed.back.push_back(enqueue_op(connection, account, back, until));
    snoozed.back.push_back(
        enqueue_op(connection, account, SetRead{std::move(moved->remote_ids), false}, until));
    return snoozed;
  });
}

bool undo_snooze(Connection& connection, const Snoozed& snoozed) {
  // The return ops in the order the snooze queued them; a record naming more isn't one of ours.
  constexpr std::array<std::string_view, 2> kReturnKinds{"move", "set-read"};
  // Also keeps kReturnKinds[i] in range in the loop below.
  if (snoozed.back.size() > kReturnKinds.size()) return false;
  try {
    with_transaction(connection, [&] {
      const std::int64_t account = get_folder_account(connection, snoozed.moved.from);
      for (std::size_t i = 0; i < snoozed.back.size(); ++i) {
        // If the second op can't be withdrawn, the throw also restores the first, so the return is
        // never left half queued.
        if (!withdraw_op(connection, snoozed.back[i], kReturnKinds[i], account)) throw TooLate{};
      }
      // Reached with an empty `back` as well, and then the messages named by the record are still
      // moved.
      change_message_folders_in_transaction(connection, snoozed.moved.message_ids, snoozed.moved.to,
                                            snoozed.moved.from);
    });
  } catch (const TooLate&) {
    // Only TooLate turns into false; a DbError, as for an unknown folder, passes on to the caller.
    return false;
  }
  return true;
}

std::optional<std::int64_t> find_folder_by_name(Connection& connection, std::int64_t account_id,
                                                std::string_view name) {
  // The account is part of the match because different accounts can have folders of the same name.
  Statement select = connection.cached(
      "SELECT id FROM folders WHERE account_id = ?1 AND name = ?2 COLLATE NOCASE LIMIT 1");
  select.bind_all(account_id, name);
  if (!select.step()) return std::nullopt;
  return select.column_int(0);
}

}  // namespace envelark::store

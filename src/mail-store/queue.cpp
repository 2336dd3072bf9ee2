// The operation queue and the local folder change.
#include "mail-store/queue.h"

#include <sqlite3.h>

#include <cstdio>
#include <limits>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "mail-store/ingest.h"

namespace envelark::store {

namespace {

// Raised as a constraint DbError, so a caller sees it as it sees a failure from the database
// itself, and the throw ends the enclosing transaction's work.
[[noreturn]] void other_account(std::int64_t folder_id) {
  throw DbError(SQLITE_CONSTRAINT, fmt::format("folder {} belongs to another account", folder_id));
}

// The largest value there is, so taking the later of this and any other time gives this again.
// That is how the hold of an op being tried passes down to every newer op on its messages.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

struct PlannedOp {
  std::int64_t id;
  MailOp op;
  std::int64_t attempts;
  std::int64_t due;  // when it may go: its own time, or later while an older op holds it back
};

// The account's pending ops in id order with the time each may go. An op touching a message
// that an older op also touches goes no earlier than that one; an op being tried holds back
// every newer op on its messages. Unreadable rows are set aside.
std::vector<PlannedOp> plan_account_ops(Connection& connection, std::int64_t account_id) {
  std::vector<PlannedOp> planned;
  // Only collected while the select runs and updated after its block ends: the update changes
  // `status`, which the select filters on, so writing inside the loop would alter the rows being
  // read.
  std::vector<std::pair<std::int64_t, std::string>> unreadable;
  {
    // The id order matters for the result: each op is compared only with those read before it, so
    // an older op must come first to hold back a newer one.
    Statement select = connection.cached(
        "SELECT id, payload, attempts, next_try_at, started_at IS NOT NULL FROM ops "
        "WHERE account_id = ?1 AND status = 'pending' ORDER BY id");
    select.bind(1, account_id);
    // For each message, the latest time that an op read so far on it may go.
    std::unordered_map<std::string, std::int64_t> held_until;
    while (select.step()) {
      std::int64_t id = select.column_int(0);
      auto op = read_mail_op_json(select.column_text(1));
      if (!op) {
        // An unreadable op never reaches `held_until`, so it holds back no newer op.
        unreadable.emplace_back(id, std::move(op.error()));
        continue;
      }
      std::int64_t due = select.column_bool(4) ? kNever : select.column_int(3);
      const std::vector<std::string>* messages = mail_op_messages(*op);
      if (messages) {
        // Two passes, because the op's time must be final before it is recorded for its messages.
        // Say op 1 touches m1 and m2 and is due at 1000, and op 2 touches m2 and m3 and is due at
        // 0. Op 2 moves to 1000, and m3 is then held until 1000 too, so a later op on m3 alone
        // also waits.
        for (const std::string& message : *messages) {
          auto held = held_until.find(message);
          if (held != held_until.end()) due = std::max(due, held->second);
        }
        for (const std::string& message : *messages) {
          // A message not seen before starts at 0 here, so the line below stores the op's own time
          // for it.
          std::int64_t& held = held_until[message];
          held = std::max(held, due);
        }
      }
      planned.push_back({id, std::move(*op), select.column_int(2), due});
    }
  }
  // Planning can therefore write, even when the caller only asks for a due time. The new status
  // takes the row out of the select above, so each row is reported once.
  if (!unreadable.empty()) {
    Statement set_aside = connection.cached("UPDATE ops SET status = 'unreadable' WHERE id = ?1");
    for (const auto& [id, error] : unreadable) {
      set_aside.reset();
      set_aside.bind(1, id).run();
      std::fputs(
          fmt::format("operation {} of account {} set aside: its payload can't be read: {}\n", id,
                      account_id, error)
              .c_str(),
          stderr);
    }
  }
  return planned;
}

// For a statement whose WHERE holds the conditions: one changed row means they held, none means
// they didn't. The count is read at once, before another statement can replace it.
bool changed_one(Connection& connection, Statement& statement) {
  statement.run();
  return connection.changes() == 1;
}

}  // namespace

std::int64_t enqueue_op_in_transaction(Connection& connection, std::int64_t account_id,
                                       const OutgoingMail& mail, std::int64_t next_try_at) {
  return with_transaction(
      connection, [&] { return enqueue_op(connection, account_id, Send{mail}, next_try_at); });
}

std::vector<DueOp> due_ops(Connection& connection, std::int64_t account_id, std::int64_t now) {
  std::vector<DueOp> due;
  // Compares the planned time and not the row's own, so an op held back by an older one stays out,
  // as does one at kNever.
  for (PlannedOp& op : plan_account_ops(connection, account_id))
    if (op.due <= now) due.push_back({op.id, std::move(op.op), op.attempts});
  return due;
}

namespace {

// Takes the smallest time over the whole plan, since id order is not time order: ops due at 200,
// 100 and 0 give 0.
std::optional<std::int64_t> next_due(Connection& connection, std::int64_t account_id,
                                     bool sends_only) {
  std::optional<std::int64_t> next;
  for (const PlannedOp& op : plan_account_ops(connection, account_id)) {
    // Other kinds are skipped only here, after the whole queue was planned, so the plan is the
    // same one due_ops uses.
    if (sends_only && !std::holds_alternative<Send>(op.op)) continue;
    if (op.due != kNever && (!next || op.due < *next)) next = op.due;
  }
  return next;
}

}  // namespace

std::optional<std::int64_t> next_op_due(Connection& connection, std::int64_t account_id) {
  return next_due(connection, account_id, false);
}

std::optional<std::int64_t> next_send_due(Connection& connection, std::int64_t account_id) {
  return next_due(connection, account_id, true);
}

// The raised attempt count also ends the chance to cancel, since withdraw_op asks for 0 attempts.
void delay_op(Connection& connection, std::int64_t op_id, std::int64_t next_try_at,
              std::optional<std::string_view> failure) {
  Statement update = connection.cached(
      "UPDATE ops SET attempts = attempts + 1, next_try_at = ?2, started_at = NULL, "
      "failure = coalesce(?3, failure) WHERE id = ?1");
  update.bind_all(op_id, next_try_at, failure).run();
}

// Check and mark are one statement, so a try and a cancel can't both succeed: whichever runs first
// leaves the other no matching row. Only the op's own time is tested, not a hold by older ops,
// which due_ops works out. An op due at 110 is refused at 109 and accepted at 110.
bool begin_op_try(Connection& connection, std::int64_t op_id, std::int64_t now) {
  Statement update = connection.cached(
      "UPDATE ops SET started_at = ?2 WHERE id = ?1 AND status = 'pending' AND started_at IS NULL "
      "AND next_try_at <= ?2");
  update.bind_all(op_id, now);
  return changed_one(connection, update);
}

// Attempts and due time stay as they were, so an op on its first try can be cancelled again
// afterwards.
void end_op_try(Connection& connection, std::int64_t op_id) {
  Statement update = connection.cached("UPDATE ops SET started_at = NULL WHERE id = ?1");
  update.bind(1, op_id).run();
}

// A mark left behind would keep the op at kNever and hold back every newer op on its messages. It
// can't tell an old mark from a live one, so it must run before the account's first new try.
void reset_interrupted_tries(Connection& connection, std::int64_t account_id) {
  Statement update = connection.prepare(
      "UPDATE ops SET started_at = NULL WHERE account_id = ?1 AND started_at IS NOT NULL");
  update.bind(1, account_id).run();
}

// Only the payload is written back, so `change` must keep the op's kind or the row's `kind` would
// no longer match. Ops being tried are still pending and are included. It opens no transaction of
// its own.
std::size_t rewrite_pending_ops(Connection& connection, std::int64_t account_id,
                                const std::function<bool(MailOp&)>& change) {
  std::vector<std::pair<std::int64_t, std::string>> rewritten;
  {
    Statement select = connection.cached(
        "SELECT id, payload FROM ops WHERE account_id = ?1 AND status = 'pending' ORDER BY id");
    select.bind(1, account_id);
    while (select.step()) {
      auto op = read_mail_op_json(select.column_text(1));
      // `change` works on a decoded copy, so what it alters is dropped when it returns false.
      if (op && change(*op)) rewritten.emplace_back(select.column_int(0), write_mail_op_json(*op));
    }
  }
  Statement update = connection.cached("UPDATE ops SET payload = ?2 WHERE id = ?1");
  for (const auto& [id, payload] : rewritten) {
    // SQLite accepts new bindings only after a statement that has run is reset.
    update.reset();
    update.bind_all(id, payload).run();
  }
  return rewritten.size();
}

// The time goes into the payload, while the row's attempts and due time stay untouched.
bool note_uncertain_send(Connection& connection, std::int64_t account_id,
                         std::string_view message_id, std::int64_t at) {
  return rewrite_pending_ops(connection, account_id, [&](MailOp& op) {
           auto* send = std::get_if<Send>(&op);
           if (!send || send->mail.message_id != message_id) return false;
           send->uncertain_try_at = at;
           return true;
         }) > 0;
}

void delete_op(Connection& connection, std::int64_t op_id) {
  Statement remove = connection.cached("DELETE FROM ops WHERE id = ?1");
  remove.bind(1, op_id).run();
}

// An absent kind or account switches its own condition off. All conditions sit in the DELETE, so
// no try can begin between the check and the removal.
bool withdraw_op(Connection& connection, std::int64_t op_id, std::optional<std::string_view> kind,
                 std::optional<std::int64_t> account_id) {
  Statement remove = connection.cached(
      "DELETE FROM ops WHERE id = ?1 AND attempts = 0 AND started_at IS NULL "
      "AND status = 'pending' AND (?2 IS NULL OR kind = ?2) AND (?3 IS NULL OR account_id = ?3)");
  remove.bind_all(op_id, kind, account_id);
  return changed_one(connection, remove);
}

bool cancel_op(Connection& connection, std::int64_t op_id) {
  return withdraw_op(connection, op_id, std::nullopt, std::nullopt);
}

std::vector<ScheduledSend> scheduled_sends(Connection& connection, std::int64_t after) {
  // With `after` at 100, untried sends due at 200 and 300 are listed, but not one due at exactly
  // 100, nor one that has failed once. From the third failure on a send is listed whatever its due
  // time, even during a try.
  Statement select = connection.cached(
      "SELECT id, account_id, next_try_at, payload, failure FROM ops WHERE kind = 'send' "
      "AND status = 'pending' AND ((attempts = 0 AND started_at IS NULL AND next_try_at > ?1) "
      "OR attempts >= ?2) ORDER BY next_try_at");
  select.bind_all(after, kSendTriesBeforeTelling);
  std::vector<ScheduledSend> sends;
  while (select.step()) {
    auto op = read_mail_op_json(select.column_text(3));
    // Skipped without a change of status; setting such rows aside is left to the planning of due
    // ops.
    if (!op) continue;
    auto* send = std::get_if<Send>(&*op);
    // The `kind` column can say 'send' while the payload holds another op; the payload decides.
    if (!send) continue;
    std::optional<std::string> failure;
    if (!select.is_null(4)) failure = select.column_text(4);
    sends.push_back({select.column_int(0), select.column_int(1), select.column_int(2),
                     std::move(send->mail.subject), std::move(send->mail.to), std::move(failure)});
  }
  return sends;
}

std::int64_t enqueue_op(Connection& connection, std::int64_t account_id, const MailOp& op,
                        std::int64_t next_try_at) {
  // The kind and the payload are both derived from `op`, so they agree. Status and attempts come
  // from the table's defaults.
  Statement insert = connection.cached(
      "INSERT INTO ops (account_id, kind, payload, next_try_at) VALUES (?1, ?2, ?3, ?4)");
  insert.bind_all(account_id, mail_op_kind(op), write_mail_op_json(op), next_try_at).run();
  // Must follow the insert directly, as another insert on this connection would change the answer.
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
  // The folder change relies on this throw to refuse a folder that doesn't exist, before it
  // touches a row.
  if (!select.step()) throw no_rows_error();
  return select.column_int(0);
}

std::optional<MovedMessages> change_message_folders_in_transaction(
    Connection& connection, std::span<const std::int64_t> message_ids, std::int64_t from,
    std::int64_t to) {
  // Both folders first: a move between accounts, or to a folder that isn't there, would queue
  // an op that names another account's folder to this account's server.
  std::int64_t account = get_folder_account(connection, to);
  if (get_folder_account(connection, from) != account) other_account(from);
  // Mail already where it is asked to go stays as it is: no rows change and nothing is asked
  // of the server.
  if (from == to) return std::nullopt;

  MovedMessages moved{account, {}};
  // A set, so a conversation with several moved messages is refreshed once.
  std::set<std::int64_t> conversations;
  {
    Statement find = connection.cached(
        "SELECT remote_id, conversation_id, account_id FROM messages WHERE id = ?1");
    Statement leave =
        connection.cached("DELETE FROM message_folders WHERE message_id = ?1 AND folder_id = ?2");
    // A message already in `to` keeps its row there, and the insert passes over it without an
    // error.
    Statement enter = connection.cached(
        "INSERT OR IGNORE INTO message_folders (message_id, folder_id) VALUES (?1, ?2)");
    for (std::int64_t id : message_ids) {
      find.reset();
      find.bind(1, id);
      if (!find.step()) continue;
      // Both values are copied out before the reset below, after which the row can't be read.
      std::string remote_id = find.column_text(0);
      std::int64_t conversation_id = find.column_int(1);
      // Messages earlier in the list may have been changed by now, so the caller's transaction
      // must roll back when this throws.
      if (find.column_int(2) != account) other_account(to);
      find.reset();
      leave.reset();
      leave.bind_all(id, from).run();
      enter.reset();
      enter.bind_all(id, to).run();
      moved.remote_ids.push_back(std::move(remote_id));
      conversations.insert(conversation_id);
    }
  }
  // Runs after the loop, so each refresh sees the final folders of all the moved messages.
  for (std::int64_t id : conversations) refresh_conversation(connection, id);
  if (moved.remote_ids.empty()) return std::nullopt;
  Move move{moved.remote_ids,
            {get_folder_remote_id(connection, from)},
            {get_folder_remote_id(connection, to)}};
  // Time 0 makes the move due at once, unless an older op on one of these messages holds it back.
  enqueue_op(connection, account, move, 0);
  return moved;
}

void change_message_folders(Connection& connection, std::span<const std::int64_t> message_ids,
                            std::int64_t from, std::int64_t to) {
  with_transaction(connection, [&] {
    change_message_folders_in_transaction(connection, message_ids, from, to);
  });
}

// The undo doesn't withdraw the first move. It queues a second one the other way, which follows
// the first because both name the same messages.
bool move_message_locally(Connection& connection, const Moved& moved) {
  bool moved_back = false;
  with_transaction(connection, [&] {
    moved_back =
        change_message_folders_in_transaction(connection, moved.message_ids, moved.to, moved.from)
            .has_value();
  });
  return moved_back;
}

}  // namespace envelark::store

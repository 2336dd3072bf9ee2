// The queue of changes waiting for the server (`ops`), and the local folder change that queues
// a move.
//
// Every function takes the writer. The message actions make their local change and call
// `enqueue_op` inside their own transaction; compose queues a send with
// `enqueue_op_in_transaction`; the sync engine takes due ops, carries them out and deletes or
// delays them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-store/connection.h"
#include "mail-store/ops.h"
#include "mail-store/records.h"

namespace envelark::store {

// Inserts the op (kind, payload, due time; pending, 0 attempts) and returns its id. Opens no
// transaction: it belongs to the caller's.
std::int64_t enqueue_op(Connection& connection, std::int64_t account_id, const MailOp& op,
                        std::int64_t next_try_at);

// Queues a send of `mail` in a transaction of its own (so it fails when the caller has one
// open) and returns the op's id.
std::int64_t enqueue_op_in_transaction(Connection& connection, std::int64_t account_id,
                                       const OutgoingMail& mail, std::int64_t next_try_at);

struct DueOp {
  std::int64_t id = 0;
  MailOp op;
  std::int64_t attempts = 0;
  friend bool operator==(const DueOp&, const DueOp&) = default;
};

// The account's ops that are due at `now`, in id order, with no limit. An op is held back,
// though due, while an older op of the account that touches one of its messages waits out its
// back-off (or is being tried), so an account's changes reach the server in the order made.
// A row whose payload can't be read is set aside for good (its status becomes 'unreadable',
// and a line goes to the standard error stream) instead of staying due for ever.
std::vector<DueOp> due_ops(Connection& connection, std::int64_t account_id, std::int64_t now);

// When the account's next op can be returned by due_ops (possibly in the past), by the same
// rules; none when it has no pending op. Ops being tried don't count.
std::optional<std::int64_t> next_op_due(Connection& connection, std::int64_t account_id);

// When the account's next send can be returned by due_ops, by the same rules; none when it has
// no pending send.
std::optional<std::int64_t> next_send_due(Connection& connection, std::int64_t account_id);

// Counts a failed try: one more attempt, due again at `next_try_at`, no try under way, and
// `failure` kept as the reason (the one kept before stays without it). An unknown id changes
// nothing.
void delay_op(Connection& connection, std::int64_t op_id, std::int64_t next_try_at,
              std::optional<std::string_view> failure = std::nullopt);

// Marks a try of the op as under way, so that a cancel from now on fails. False when the op is
// gone, not due at `now` (a send's undo time isn't over) or a try is already under way. The sync
// engine calls it before it lets the writer go.
bool begin_op_try(Connection& connection, std::int64_t op_id, std::int64_t now);

// Clears the op's try mark without counting an attempt: the try ended before the server was
// asked to do anything (the account must sign in again first).
void end_op_try(Connection& connection, std::int64_t op_id);

// Clears the marks of tries that an earlier sync task of the account left under way (it was
// stopped mid-try); the account's sync task calls it when it starts.
void reset_interrupted_tries(Connection& connection, std::int64_t account_id);

// Records on the account's pending send of this Message-ID when a submission of it ended without
// the server's answer (Unix time), so that a restart still holds its next try back; false when
// the account has no such send.
bool note_uncertain_send(Connection& connection, std::int64_t account_id,
                         std::string_view message_id, std::int64_t at);

// Rewrites the payload of each of the account's pending ops that `change` alters (it says so by
// returning true), in id order; a payload that can't be read is left alone. Returns how many.
std::size_t rewrite_pending_ops(Connection& connection, std::int64_t account_id,
                                const std::function<bool(MailOp&)>& change);

// Deletes the op: the server carried it out or refused it for good.
void delete_op(Connection& connection, std::int64_t op_id);

// Withdraws an op that has never been tried and is not being tried; true when it was deleted,
// false when it has been tried, is under way, or is gone. Ids are never reused, so a stale id
// can't withdraw a newer op.
bool cancel_op(Connection& connection, std::int64_t op_id);
// cancel_op for an op of this kind ("send") and account only, when they are given: an id the
// page hands back for one kind of op never withdraws another.
bool withdraw_op(Connection& connection, std::int64_t op_id, std::optional<std::string_view> kind,
                 std::optional<std::int64_t> account_id);

// After this many failed tries a send that keeps failing for now is listed with the reason.
inline constexpr std::int64_t kSendTriesBeforeTelling = 3;

struct ScheduledSend {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::int64_t send_at = 0;
  std::string subject;
  std::vector<Person> to;
  // Why it hasn't gone yet, for a send that keeps failing; none for one never tried.
  std::optional<std::string> failure = std::nullopt;
  friend bool operator==(const ScheduledSend&, const ScheduledSend&) = default;
};

// Sends of every account that have never been tried and are due strictly after `after`, and
// those that failed kSendTriesBeforeTelling times or more (with the last reason), by due time;
// rows whose payload can't be read as a send are left out.
std::vector<ScheduledSend> scheduled_sends(Connection& connection, std::int64_t after);

// Moves the messages from folder `from` to folder `to` in the store (unknown ids skipped; a
// message not in `from` is still added to `to`), refreshes their conversations and queues one
// move op naming the found messages, in one transaction. Nothing is queued when no message was
// found, and nothing changes at all when `from` is `to`. Both folders must exist and belong to
// one account, and so must every message found: anything else fails and changes nothing.
void change_message_folders(Connection& connection, std::span<const std::int64_t> message_ids,
                            std::int64_t from, std::int64_t to);

// What change_message_folders did: the folders' account and the remote ids of the messages it
// moved, in order.
struct MovedMessages {
  std::int64_t account_id = 0;
  std::vector<std::string> remote_ids;
};
// The same inside the caller's transaction; none when nothing moved (no move op queued).
std::optional<MovedMessages> change_message_folders_in_transaction(
    Connection& connection, std::span<const std::int64_t> message_ids, std::int64_t from,
    std::int64_t to);

// Puts the record's messages back: change_message_folders from the record's `to` to its `from`.
// False when none of them is there any more (the server has carried the move out, and its copy
// came back as a message of its own), so nothing was put back.
bool move_message_locally(Connection& connection, const Moved& moved);

// The folder's remote id / account; a folder id with no row fails with the no-rows error.
std::string get_folder_remote_id(Connection& connection, std::int64_t folder_id);
std::int64_t get_folder_account(Connection& connection, std::int64_t folder_id);

}  // namespace envelark::store

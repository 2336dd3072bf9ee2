// The queue of changes waiting for the server (`ops`), and the local folder change that queues
// a move.
//
// Every function takes the writer. The message actions make their local change and call
// `enqueue_op` inside their own transaction; compose queues a send with
// `enqueue_op_in_transaction`; the sync engine takes due ops, carries them out and deletes or
// delays them.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "mail-store/connection.h"
#include "mail-store/ops.h"
#include "mail-store/records.h"

namespace envelark::store {

// Inserts the op (kind, payload, due time; pending, 0 attempts) and returns its id. Opens no
// transaction: it belongs to the caller's.
std::int64_t enqueue_op(Connection& connection, std::int64_t account_id, const MailOp& op,
                        std::int64_t next_try_at);

// Moves the messages from folder `from` to folder `to` in the store (unknown ids skipped; a
// message not in `from` is still added to `to`), refreshes their conversations and queues one
// move op naming the found messages, in one transaction. Nothing is queued when no message was
// found. Both folders must exist and belong to one account, and so must every message found:
// anything else fails and changes nothing.
void change_message_folders(Connection& connection, std::span<const std::int64_t> message_ids,
                            std::int64_t from, std::int64_t to);

// Puts the record's messages back: change_message_folders from the record's `to` to its `from`.
void move_message_locally(Connection& connection, const Moved& moved);

// The folder's remote id / account; a folder id with no row fails with the no-rows error.
std::string get_folder_remote_id(Connection& connection, std::int64_t folder_id);
std::int64_t get_folder_account(Connection& connection, std::int64_t folder_id);

}  // namespace envelark::store

// The write path of fetched mail: storing a batch, removing messages the server dropped, and
// keeping each conversation's summary and folder links in step with its messages.
//
// The sync engine calls these with the writer held. `store_message` and `remove_message` are
// one transaction each; `refresh_conversation` and `update_contacts` run inside the caller's.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mail-store/connection.h"
#include "mail-store/records.h"

namespace envelark::store {

// The largest `sent_at` second the full-text rowid can hold: later times count as this one.
inline constexpr std::int64_t kLastSearchSecond = INT64_MAX >> 24;

// A message's full-text rowid: (sent_at clamped to 0..kLastSearchSecond) << 24 | (id & 0xFFFFFF).
// The high bits keep the index in date order; the low bits keep one second's rows apart.
// Clamping keeps far-future dates from overflowing into the sign bit.
std::int64_t search_key(std::int64_t sent_at, std::int64_t id);

// Writes the batch in one transaction: per message its conversation, the message row, folder
// links, body, attachments, full-text row and (first time only) contacts; then each touched
// conversation is refreshed once. A copy fetched again overwrites the stored one, except that a
// missing unsubscribe record keeps the stored one and a copy without body keeps the stored body
// (and its words in the full-text row). When the computed full-text rowid is taken by another
// row (same second, ids equal modulo 2^24), the next free rowid of that second is used, so a
// collision never fails the batch. Errors roll the whole batch back. Returns the stored rows'
// ids in the batch's order (a message listed twice gets the same id twice).
std::vector<std::int64_t> store_message(Connection& connection,
                                        std::span<const NewMessage> messages);

// Deletes the account's listed messages (ids not stored are skipped) with their full-text rows,
// in one transaction, and refreshes the conversations they leave (deleting emptied ones).
void remove_message(Connection& connection, std::int64_t account_id,
                    std::span<const std::string> remote_ids);

// Gives the account's messages the remote ids the server gave them when it moved them (old id,
// new id, applied in order, so a chain of moves ends at the last id), so that a moved message
// keeps its local row instead of coming back as a new one. A pair whose old id isn't stored, or
// whose new id already is, leaves the rows as they are. The account's queued ops follow every
// pair either way: they name messages as the server knows them. One transaction.
void rename_remote_ids(Connection& connection, std::int64_t account_id,
                       std::span<const std::pair<std::string, std::string>> renames);

// For each message of the list that the account hasn't stored, in order: the account's stored
// messages with the same Message-ID and date under another remote id, as (listed id, stored id).
// A message without a Message-ID has none.
std::vector<std::pair<std::string, std::string>> same_message_candidates(
    Connection& connection, std::int64_t account_id, std::span<const MessageIdentity> messages);

// The identities of the messages stored in a folder, by remote id.
std::vector<MessageIdentity> folder_identities(Connection& connection, std::int64_t folder_id);

// What one batch of change sync settles, in one transaction: the renames (as rename_remote_ids),
// then the removals (as remove_message), then the account's new sync state.
void settle_changes(Connection& connection, std::int64_t account_id,
                    std::span<const std::pair<std::string, std::string>> renames,
                    std::span<const std::string> removals, const std::string& sync_state);

// Recomputes the conversation's summary from its newest message (greatest sent_at, then id)
// and rebuilds its conversation_folders rows; deletes it when it has no message left.
void refresh_conversation(Connection& connection, std::int64_t conversation_id);

// The remote ids of the list that the account has no message for, in input order.
std::vector<std::string> unstored_remote_ids(Connection& connection, std::int64_t account_id,
                                             std::span<const std::string> remote_ids);

// Counts a message new to the store in the account's contacts: the sender of incoming mail, or
// each recipient (once per message, never the account itself) of mail the account sent, which
// is mail from the account's address in a Sent folder. Mail from the account's address found
// elsewhere counts for nobody.
void update_contacts(Connection& connection, const NewMessage& message);

// Deletes the full-text rows of every message of the account; the account commands run it
// before deleting the account row, since nothing links the index to the messages.
void remove_account_search_rows(Connection& connection, std::int64_t account_id);

}  // namespace envelark::store

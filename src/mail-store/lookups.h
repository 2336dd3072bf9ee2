// Sync bookkeeping on `accounts` and the small look-ups from local ids to what a server needs.
//
// The sync engine remembers how far it came; the message actions, compose and the attachment
// readers get from conversations and attachments to server ids. Operations that write need
// the writer; the readers work on either connection. "Fails" below means the no-rows error.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-store/connection.h"
#include "mail-store/records.h"

namespace envelark::store {

// The account's change-sync resume point; none when NULL. Fails for an unknown account.
std::optional<std::string> get_sync_state(Connection& connection, std::int64_t account_id);
// Writes it (none writes NULL); returns the rows changed, 0 for an unknown account.
std::int64_t set_sync_state(Connection& connection, std::int64_t account_id,
                            const std::optional<std::string>& state);

// Where an interrupted first sync stopped.
struct FirstSyncPosition {
  std::string position;
  std::optional<std::string> after;
  friend bool operator==(const FirstSyncPosition&, const FirstSyncPosition&) = default;
};
// None when the position is NULL, whatever `after` holds. Fails for an unknown account.
std::optional<FirstSyncPosition> get_first_sync_position(Connection& connection,
                                                         std::int64_t account_id);
// Writes both columns in one statement (none writes NULL); returns the rows changed.
std::int64_t set_first_sync_position(Connection& connection, std::int64_t account_id,
                                     const std::optional<std::string>& position,
                                     const std::optional<std::string>& after);

// What an empty `present` list stands for. The caller must say: an empty list is as often a
// listing that failed or hasn't been made as a server that holds nothing, and answering
// "every message" to the first would delete the account's mail.
enum class EmptyListMeans {
  NothingKnown,  // an empty list vanishes nothing
  NoneOnServer,  // the server lists no message: every stored one has vanished
};

// A full listing of the server held against the store (exact, case-sensitive comparison).
struct ListingComparison {
  std::vector<std::string> vanished;  // stored, not listed: in the order read
  std::vector<std::string> unstored;  // listed, not stored: each once, in the listing's order
};
ListingComparison compare_with_listing(Connection& connection, std::int64_t account_id,
                                       std::span<const std::string> present,
                                       EmptyListMeans when_empty);

// The conversation's account. Fails for an unknown conversation.
std::int64_t get_conversation_account(Connection& connection, std::int64_t conversation_id);

enum class RemoteIdSelection {
  Unread,   // messages that are unread (for marking the conversation read)
  Read,     // messages that are read (for marking it unread)
  Flagged,  // flagged messages (for removing the flag)
  Newest,   // the one newest message, ties to the greater id (for flagging)
};
std::vector<std::string> conversation_remote_ids(Connection& connection,
                                                 RemoteIdSelection selection,
                                                 std::int64_t conversation_id);

// Moves the conversation's messages that are in `from` to `to` (change_message_folders: one
// transaction, one queued move) and returns the undo record. Both folders must belong to the
// conversation's account; otherwise nothing changes and the call fails.
Moved move_conversation_messages(Connection& connection, std::int64_t conversation_id,
                                 std::int64_t from, std::int64_t to);

// The In-Reply-To and References of a reply to the conversation, from its newest message.
struct ThreadReferences {
  std::vector<std::string> in_reply_to;
  std::vector<std::string> references;
  friend bool operator==(const ThreadReferences&, const ThreadReferences&) = default;
};
ThreadReferences get_thread_references(Connection& connection, std::int64_t conversation_id);

// Where an attachment's bytes live on the server.
struct AttachmentBlob {
  std::int64_t account_id = 0;
  std::string blob_ref;
  std::string name;
  std::string mime_type;
  friend bool operator==(const AttachmentBlob&, const AttachmentBlob&) = default;
};
// None for an unknown id; an attachment without a blob_ref (none, or an empty one) fails as a
// read of the store, before anyone asks a server for nothing.
std::optional<AttachmentBlob> get_attachment_blob(Connection& connection,
                                                  std::int64_t attachment_id);

// One message of older_messages_page.
struct DatedMessage {
  std::int64_t sent_at = 0;
  std::int64_t id = 0;
  std::string remote_id;
  friend bool operator==(const DatedMessage&, const DatedMessage&) = default;
};
inline constexpr std::size_t kOlderMessagesPage = 200;

// The next 200 of the account's messages older than `before` (sent_at, id), newest first;
// from the newest when `before` is none; only those with a cleaned HTML body when
// `only_cleaned`. A page of fewer than 200 is the last.
std::vector<DatedMessage> older_messages_page(
    Connection& connection, std::int64_t account_id, bool only_cleaned,
    std::optional<std::pair<std::int64_t, std::int64_t>> before);

// Up to `limit` known people whose address starts with `typed` or one of whose names has a word
// that does (`typed` is matched literally, case-insensitively in ASCII), each with the newest
// name known for them: those the account has mail with first, then by how much mail there is
// with them (sent mail counting five times), then the newest, then by address.
std::vector<Person> contacts_matching(Connection& connection, std::string_view typed,
                                      std::optional<std::int64_t> account_id, std::int64_t limit);

// The senders of up to `limit` messages in the account's sent folders, newest first, as stored.
std::vector<Person> sent_mail_senders(Connection& connection, std::int64_t account_id,
                                      std::int64_t limit);

// The sender name the account's sent mail carries most often; none when it carries none.
std::optional<std::string> most_used_sent_name(Connection& connection, std::int64_t account_id);

// The texts, longer than 20 bytes, of the account's newest `limit` sent messages, newest first.
std::vector<std::string> recent_sent_texts(Connection& connection, std::int64_t account_id,
                                           std::int64_t limit);

// What a notification of a new message shows of it and decides by.
struct NewMailRow {
  std::int64_t sent_at = 0;
  std::int64_t conversation_id = 0;
  std::string account_label;
  std::optional<std::string> from_name;
  std::string from_email;
  std::string subject;
  std::string snippet;
  bool unread = false;
  bool in_inbox = false;           // it sits in an inbox folder
  bool danger = false;             // its verdict is danger
  bool caution_or_danger = false;  // its verdict is caution or danger
};
// None when the account has no message of that remote id.
std::optional<NewMailRow> new_mail_row(Connection& connection, std::int64_t account_id,
                                       std::string_view remote_id);

// Whether the conversation has unread mail and sits in an inbox folder.
bool conversation_unread_in_inbox(Connection& connection, std::int64_t conversation_id);

// Runs a statement that has exactly one parameter with `argument` bound to it (for example
// "DELETE FROM settings WHERE key = ?1"); returns the rows changed. Any other parameter count
// is an error.
std::int64_t execute_sql(Connection& connection, std::string_view sql, std::string_view argument);

}  // namespace envelark::store

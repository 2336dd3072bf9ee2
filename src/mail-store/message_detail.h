// One conversation as the reader pane shows it: every message with its addresses, bodies,
// attachments, verdict, authentication, reply-to, brand, list and unsubscribe data, and the
// masked address it came to; and the look-up of a message's account and conversation.
//
// The conversation view, the AI features and the notification actions call these with the
// connection held; they only read. Stored JSON that cannot be read gives an empty list or an
// absent value, never an error; a column of an unexpected storage type is still an error.
// The address-list and unsubscribe readers are in mail-store/json_columns.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-store/connection.h"
#include "mail-store/records.h"

namespace envelark::store {

// The conversation's messages, oldest first (sent_at, then id); empty for an unknown id.
std::vector<MessageDetail> read_conversation(Connection& connection, std::int64_t conversation_id);

// The message's (account_id, conversation_id), or none when there is no such message.
std::optional<std::pair<std::int64_t, std::int64_t>> message_account_and_conversation(
    Connection& connection, std::int64_t message_id);

// Where a message lives on its server, and its subject.
struct MessageOrigin {
  std::int64_t account_id = 0;
  std::string remote_id;
  std::string subject;
};
// None when there is no such message.
std::optional<MessageOrigin> message_origin(Connection& connection, std::int64_t message_id);

// What leaving a message's mailing list needs of it: its account and sender, whom it was sent
// to, the ways to unsubscribe it offers (none when it offers none that can be read) and its
// safety tier (none before its verdict).
struct ListMessageRow {
  std::int64_t account_id = 0;
  std::string from_email;
  std::vector<Person> to;
  std::optional<Unsubscribe> methods;
  std::optional<std::string> tier;
};
// None when there is no such message.
std::optional<ListMessageRow> list_message_row(Connection& connection, std::int64_t message_id);

// Records (or moves the time of) the sender the user left, lower-cased in ASCII.
void record_unsubscribed(Connection& connection, std::string_view sender, std::int64_t at);

}  // namespace envelark::store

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

}  // namespace envelark::store

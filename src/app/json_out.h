// The conversation rows every list and search answers with, written through the one JSON writer
// (addresses in them as store::write_person_json writes them).
#pragma once
#include <span>
#include <string>

#include "mail-core/json_writer.h"
#include "mail-store/records.h"

namespace envelark::app {

// The rows as one array, in the order given: "id", "accountId", "subject", "snippet", "from",
// "lastAt", "messageCount", "unreadCount", "flagged", "hasAttachments", "brand".
void write_conversation_rows(core::json::Writer& out, std::span<const store::ConversationRow> rows);
std::string serialize_conversation_rows(std::span<const store::ConversationRow> rows);

}  // namespace envelark::app

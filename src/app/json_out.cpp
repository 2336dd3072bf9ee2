// Conversation rows through the JSON writer.
#include "app/json_out.h"

#include "mail-store/ops.h"

namespace envelark::app {

// Appends the rows to a writer as an array of objects whose members come in a fixed order. The
// string form puts a writer around its own buffer and runs the same routine, so both give the same
// text.
void write_conversation_rows(core::json::Writer& out,
                             std::span<const store::ConversationRow> rows) {
  out.array(rows, [](core::json::Writer& out, const store::ConversationRow& row) {
    out.begin_object().i64("id", row.id).i64("accountId", row.account_id);
    out.string("subject", row.subject).string("snippet", row.snippet);
    store::write_person_json(out.key("from"), row.from);
    out.i64("lastAt", row.last_at)
        .i64("messageCount", row.message_count)
        .i64("unreadCount", row.unread_count)
        .boolean("flagged", row.flagged)
        .boolean("hasAttachments", row.has_attachments)
        .optional_string("brand", row.brand)
        .end_object();
  });
}

std::string serialize_conversation_rows(std::span<const store::ConversationRow> rows) {
  std::string out;
  // Sets aside 320 bytes a row and two for the brackets, so 100 rows reserve 32,002 bytes.
  out.reserve(rows.size() * 320 + 2);
  core::json::Writer writer(out);
  write_conversation_rows(writer, rows);
  return out;
}

}  // namespace envelark::app

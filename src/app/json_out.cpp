// Hand-written compact JSON: object members, addresses and conversation rows.
#include "app/json_out.h"

#include <fmt/format.h>

#include "mail-core/json.h"

namespace envelark::app {

JsonObject::JsonObject(std::string& out) : out_(out) { out_ += '{'; }

std::string& JsonObject::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  core::json::append_string(out_, key);
  out_ += ':';
  return out_;
}

JsonObject& JsonObject::i64(std::string_view name, std::int64_t value) {
  fmt::format_to(std::back_inserter(key(name)), "{}", value);
  return *this;
}

JsonObject& JsonObject::u64(std::string_view name, std::uint64_t value) {
  fmt::format_to(std::back_inserter(key(name)), "{}", value);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view name, bool value) {
  key(name) += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
  core::json::append_string(key(name), value);
  return *this;
}

JsonObject& JsonObject::optional_text(std::string_view name,
                                      const std::optional<std::string>& value) {
  core::json::append_optional_string(key(name), value);
  return *this;
}

JsonObject& JsonObject::optional_i64(std::string_view name,
                                     const std::optional<std::int64_t>& value) {
  if (value) return i64(name, *value);
  key(name) += "null";
  return *this;
}

void JsonObject::end() { out_ += '}'; }

void json_write_address(const store::Person& person, std::string& out) {
  JsonObject(out).optional_text("name", person.name).text("email", person.email).end();
}

void json_write_address_list(std::span<const store::Person> people, std::string& out) {
  json_write_array(out, people, json_write_address);
}

void serialize_conversation_row(std::span<const store::ConversationRow> rows, std::string& out) {
  json_write_array(out, rows, [](const store::ConversationRow& row, std::string& out) {
    JsonObject object(out);
    object.i64("id", row.id).i64("accountId", row.account_id);
    object.text("subject", row.subject).text("snippet", row.snippet);
    json_write_address(row.from, object.key("from"));
    object.i64("lastAt", row.last_at)
        .i64("messageCount", row.message_count)
        .i64("unreadCount", row.unread_count)
        .boolean("flagged", row.flagged)
        .boolean("hasAttachments", row.has_attachments)
        .optional_text("brand", row.brand)
        .end();
  });
}

std::string serialize_conversation_rows(std::span<const store::ConversationRow> rows) {
  std::string out;
  out.reserve(rows.size() * 320 + 2);
  serialize_conversation_row(rows, out);
  return out;
}

}  // namespace envelark::app

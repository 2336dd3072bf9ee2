// The compact JSON the back end writes by hand: an object writer with one call per member, the
// address and address-list forms, and the conversation rows every list and search answers with.
// Everything is written straight into one text, with no white space and no document tree.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mail-store/records.h"

namespace envelark::app {

// An object being written: "{" at construction, each member after a "," unless it is the
// first, and "}" from end().
class JsonObject {
 public:
  explicit JsonObject(std::string& out);
  JsonObject& i64(std::string_view key, std::int64_t value);
  JsonObject& u64(std::string_view key, std::uint64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& text(std::string_view key, std::string_view value);
  // null when absent.
  JsonObject& optional_text(std::string_view key, const std::optional<std::string>& value);
  JsonObject& optional_i64(std::string_view key, const std::optional<std::int64_t>& value);
  // The key and ":"; the caller appends the value itself.
  std::string& key(std::string_view key);
  void end();

 private:
  std::string& out_;
  bool first_ = true;
};

// "[", each item written by `write(item, out)`, separated by ",", then "]".
template <class Items, class Write>
void json_write_array(std::string& out, const Items& items, Write&& write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(item, out);
  }
  out += ']';
}

// {"name": text or null, "email": text}.
void json_write_address(const store::Person& person, std::string& out);
// "[" each address "," … "]".
void json_write_address_list(std::span<const store::Person> people, std::string& out);

// The rows as one array, in the order given: "id", "accountId", "subject", "snippet", "from",
// "lastAt", "messageCount", "unreadCount", "flagged", "hasAttachments", "brand".
void serialize_conversation_row(std::span<const store::ConversationRow> rows, std::string& out);
std::string serialize_conversation_rows(std::span<const store::ConversationRow> rows);

}  // namespace envelark::app

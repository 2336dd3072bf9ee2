// The stand-in of a message that couldn't be read, from its ENVELOPE.
#include "provider-imap/set_aside.h"

#include <optional>

namespace envelark::imap {

namespace {

// A header value as the envelope gives it, on one line: a server's bytes never start a header of
// their own.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

std::optional<std::string> text_of(const Value& value) {
  if (auto text = value.string()) return one_line(*text);
  return std::nullopt;
}

// An envelope's address list, "(name adl mailbox host)" each, as a header value.
std::string addresses_of(const Value& list) {
  std::string out;
  if (!list.is_list()) return out;
  for (const auto& address : list.items) {
    if (!address.is_list() || address.items.size() < 4) continue;
    const auto mailbox = text_of(address.items[2]);
    const auto host = text_of(address.items[3]);
    if (!mailbox || !host) continue;  // the start or end of a group
    if (!out.empty()) out += ", ";
    if (auto name = text_of(address.items[0]); name && !name->empty()) {
      if (name->starts_with("=?")) {
        out += *name + " ";  // encoded words stand as they are, to be decoded
      } else {
        out += "\"";
        for (char c : *name) {
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += "\" ";
      }
    }
    out += "<" + *mailbox + "@" + *host + ">";
  }
  return out;
}

}  // namespace

std::string stand_in_text(const Value* envelope) {
  std::string headers;
  bool has_subject = false;
  const auto add = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) headers += std::string(name) + ": " + value + "\r\n";
  };
  // date subject from sender reply-to to cc bcc in-reply-to message-id
  if (envelope != nullptr && envelope->is_list() && envelope->items.size() >= 10) {
    const auto& items = envelope->items;
    add("Date", text_of(items[0]).value_or(""));
    const std::string subject = text_of(items[1]).value_or("");
    add("Subject", subject);
    has_subject = !subject.empty();
    add("From", addresses_of(items[2]));
    add("Reply-To", addresses_of(items[4]));
    add("To", addresses_of(items[5]));
    add("Cc", addresses_of(items[6]));
    add("In-Reply-To", text_of(items[8]).value_or(""));
    add("Message-ID", text_of(items[9]).value_or(""));
  }
  if (!has_subject) add("Subject", std::string(kUnreadableSubject));
  return headers + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         std::string(kUnreadableNote);
}

}  // namespace envelark::imap

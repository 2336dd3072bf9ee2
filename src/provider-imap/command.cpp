// Quoting and literals for command arguments.
#include "provider-imap/command.h"

#include "provider-imap/layout.h"

namespace envelark::imap {

Command::Command(std::string_view name) : name_(name) {
  // The first piece exists from the start, so the appending methods can rely on pieces_.back().
  pieces_.push_back({std::string(name), {}});
}

Command& Command::raw(std::string_view text) {
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would stop before it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    invalid_ = "a command can't carry a line break";
  }
  pieces_.back().text += " ";
  pieces_.back().text += text;
  return *this;
}

Command& Command::string(std::string_view value) {
  bool eight_bit = false;
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      invalid_ = "a line break or NUL byte can't be sent to the mail server";
      return *this;
    }
    // One such byte turns the whole value into a literal: "é" in UTF-8 goes out as {2} and two
    // bytes.
    if (static_cast<unsigned char>(c) >= 0x80) eight_bit = true;
  }
  if (!eight_bit) return raw(quote_imap_string(value));
  return literal(value);
}

Command& Command::literal(std::string_view bytes) {
  pieces_.back().text += " {" + std::to_string(bytes.size()) + "}";
  pieces_.back().literal = std::string(bytes);
  // Later arguments go after the literal; if none follow, this empty piece still yields the
  // command's final line end.
  pieces_.push_back({});
  return *this;
}

}  // namespace envelark::imap

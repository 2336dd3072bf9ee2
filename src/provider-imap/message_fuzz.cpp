// Fuzz target: converting a fetched message. The first line of the input, when it starts with
// "(", is read as the FETCH answer's item list (body structure, flags, dates, Gmail labels);
// the rest is the message's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail-core/unicode.h"
#include "provider-imap/message.h"

using namespace envelark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  imap::FetchedMessage fetched;
  if (input.starts_with('(')) {
    const auto end = input.find('\n');
    const std::string line = "* 1 FETCH " + std::string(input.substr(0, end)) + "\r\n";
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    try {
      if (auto response = imap::parse_response(line); response && !response->data.empty()) {
        fetched = imap::read_fetched_message(response->data.front());
      }
    } catch (const imap::ParseError&) {
    }
  }
  fetched.body_prefix = std::string(input);
  imap::FolderLayout layout;
  layout.inbox = "INBOX";
  layout.all_mail = "All";
  layout.sync_folders = {"All"};
  const bool gmail = !fetched.gmail_labels.empty();
  const auto record = imap::imap_message_to_record(std::move(fetched), "1.2.INBOX",
                                                   gmail ? "All" : "INBOX", layout, gmail);
  const auto& m = record.message;
  // Everything that leaves the conversion must travel as UTF-8 and keep to its limits.
  for (const std::string* text : {&m.subject, &m.snippet, &m.from_email}) {
    if (!core::is_valid_utf8(*text)) __builtin_trap();
  }
  if (m.snippet.size() > 256 || (m.text && m.text->size() > 262'144) ||
      (record.html && record.html->size() > 262'144)) {
    __builtin_trap();
  }
  return 0;
}

// Sanitises files for the browser check: arguments are pairs of an input and an output path. An
// input ending in ".eml" is a whole message: its HTML body is what the conversion of fetched
// mail makes of it (every HTML part, joined), as the store would receive it.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "mail-safety/sanitise.h"
#include "provider-imap/message.h"

namespace {

std::string html_of_message(std::string bytes) {
  envelark::imap::FetchedMessage fetched;
  fetched.body_prefix = std::move(bytes);
  const auto record =
      envelark::imap::imap_message_to_record(std::move(fetched), "1.1.INBOX", "INBOX", {}, false);
  return record.html.value_or("");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view path = argv[i];
    std::ifstream in(argv[i], std::ios::binary);
    std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (path.ends_with(".eml")) html = html_of_message(std::move(html));
    std::ofstream out(argv[i + 1], std::ios::binary);
    out << envelark::safety::sanitise_html(html);
    if (!in || !out) {
      std::cerr << "sanitise_files: cannot read " << argv[i] << " or write " << argv[i + 1] << "\n";
      return 1;
    }
  }
  return 0;
}

// For the peer tests of changes, sending and watching: what a second IMAP client sees, numbered
// test messages, and the pieces of scripted-server scenarios they share.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "provider-imap/fetch.h"
#include "provider-imap/session.h"
#include "provider-imap/test_support.h"
#include "provider-imap/worker.h"

namespace envelark::imap {

// Each message of a folder, by UID, with its flags as a second session reads them.
struct SeenMessage {
  bool seen = false;
  bool flagged = false;
  std::string header;  // the Message-ID header line
  friend bool operator==(const SeenMessage&, const SeenMessage&) = default;
};

inline std::map<std::uint32_t, SeenMessage> folder_contents(asio::io_context& io,
                                                            ImapSession& session,
                                                            const std::string& folder) {
  std::map<std::uint32_t, SeenMessage> found;
  auto live = run_until_done(io, live_imap_session(session));
  if (!live) return found;
  auto& slot = live->slot();
  auto mark = run_until_done(io, select_imap_folder(slot, folder));
  if (!mark || mark->exists == 0) return found;
  const UntaggedHandler on_fetch = [&](const Response& response) {
    if (!response.is("FETCH") || response.data.empty()) return;
    const auto message = read_fetched_message(response.data.front());
    if (!message.uid) return;
    SeenMessage& seen = found[*message.uid];
    seen.seen = message.seen;
    seen.flagged = message.flagged;
    for (std::size_t i = 0; i + 1 < response.data.front().items.size(); i += 2) {
      if (auto text = response.data.front().items[i + 1].string();
          text && response.data.front().items[i].text.starts_with("BODY[HEADER")) {
        seen.header = std::string(*text);
        while (!seen.header.empty() && (seen.header.back() == '\n' || seen.header.back() == '\r')) {
          seen.header.pop_back();
        }
      }
    }
  };
  Command fetch("UID FETCH");
  fetch.raw("1:*").raw("(UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
  (void)run_until_done(io, slot_command(slot, fetch, on_fetch));
  return found;
}

// Message n of a numbered series: its sender, subject, Message-ID and body all carry n.
inline std::string numbered(int n) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.org>\r\nTo: alice@example.org\r\nSubject: Message " + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) +
         "@example.org>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nBody " + std::to_string(n) +
         ".\r\n";
}

// Messages `from` to `to` of the series, in order.
inline std::vector<std::string> numbered_range(int from, int to) {
  std::vector<std::string> messages;
  for (int n = from; n <= to; ++n) messages.push_back(numbered(n));
  return messages;
}

// The scripted server's side of a LOGIN sign-in and CAPABILITY (no ID, so none is sent).
inline std::string scripted_sign_in(std::string_view capabilities) {
  return "S: * OK ready\nC: LOGIN \"alice\" \"secret\"\nS: {tag} OK\nC: CAPABILITY\n"
         "S: * CAPABILITY " +
         std::string(capabilities) + "\nS: {tag} OK\n";
}

// A SELECT of `name` (a pattern: regex characters escaped) and the server's answer.
inline std::string scripted_select(std::string_view name, int validity, int next, int exists) {
  return "C: SELECT \"" + std::string(name) + "\" \\(CONDSTORE\\)\nS: * " + std::to_string(exists) +
         " EXISTS\nS: * OK [UIDVALIDITY " + std::to_string(validity) + "] ok\nS: * OK [UIDNEXT " +
         std::to_string(next) +
         "] ok\nS: * OK [HIGHESTMODSEQ 90] ok\n"
         "S: {tag} OK\n";
}

}  // namespace envelark::imap

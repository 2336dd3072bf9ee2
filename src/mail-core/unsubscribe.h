// Reading a message's list-unsubscribe headers and turning mailto: URLs into messages.
//
// Pure text functions for the providers (while converting fetched mail), the unsubscribe
// command and the launch handling. Neither fails: input that cannot be used yields no record.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::core {

// How a message offers to leave its mailing list; at least one field is present. Each field
// holds an entry of the List-Unsubscribe header as written there, with its white space removed.
struct Unsubscribe {
  std::optional<std::string> one_click;  // https entry to post to, when one-click is asked for
  std::optional<std::string> mailto;
  std::optional<std::string> web;  // the first http or https entry
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

// Takes the values of "List-Unsubscribe" and "List-Unsubscribe-Post" (absent when the message
// lacks the header); no record when no entry is usable.
std::optional<Unsubscribe> parse_list_unsubscribe(std::optional<std::string_view> list_unsubscribe,
                                                  std::optional<std::string_view> post);

// A message described by a mailto: URL. Addresses are bare; each list holds at most 50.
struct MailtoMessage {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::optional<std::string> subject;  // without control characters: it becomes a header
  std::optional<std::string> body;     // LF line ends; no control characters but tab, LF, CR
  friend bool operator==(const MailtoMessage&, const MailtoMessage&) = default;
};

// No record when the text is not a usable mailto: URL (at most 65,536 bytes).
std::optional<MailtoMessage> mailto_to_message(std::string_view url);

}  // namespace envelark::core

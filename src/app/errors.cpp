// Classifying failure texts into user sentences.
#include "app/errors.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>

#include "mail-core/unicode.h"
#include "mail-store/connection.h"

namespace envelark::app {

namespace {

// Word lists tested in order on the lower-cased text; the first list with a hit decides. The
// network list covers the texts of Linux socket, resolver and TLS failures as well as the
// Windows socket error numbers.
struct WordList {
  std::initializer_list<std::string_view> words;
  std::string_view sentence;
};

const std::array<WordList, 3> kLists{{
    {{"sending request",
      "connect",
      "timed out",
      "timeout",
      "dns",
      "resolve",
      "network",
      "unreachable",
      "no route",
      "os error 100",
      "tls",
      "certificate",
      "broken pipe",
      "reset by peer",
      "eof",
      "host not found",
      "name or service not known",
      "temporary failure in name resolution",
      "no address associated",
      "domain name not found",
      "host is down",
      "handshake",
      "ssl",
      "stream truncated"},
     kCouldNotConnect},
    {{"database", "sqlite", "disk"}, kCouldNotReadMail},
    {{"sign-in needed"}, kSignInAgain},
}};

// Code points of a UTF-8 text; malformed bytes read as U+FFFD.
struct CodePoint {
  UChar32 value;
  std::size_t begin, end;
};

CodePoint code_point_at(std::string_view text, std::size_t at) {
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(text.data()), i,
                  static_cast<int32_t>(text.size()), c);
  return {c, at, static_cast<std::size_t>(i)};
}

CodePoint last_code_point(std::string_view text) {
  int32_t i = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_PREV_OR_FFFD(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
  return {c, static_cast<std::size_t>(i), text.size()};
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    CodePoint first = code_point_at(text, 0);
    if (!u_isUWhiteSpace(first.value)) break;
    text.remove_prefix(first.end);
  }
  while (!text.empty()) {
    CodePoint last = last_code_point(text);
    if (!u_isUWhiteSpace(last.value)) break;
    text.remove_suffix(text.size() - last.begin);
  }
  return text;
}

bool reads_as_sentence(std::string_view text) {
  if (text.empty()) return false;
  if (!u_isUUppercase(code_point_at(text, 0).value)) return false;
  char last = text.back();
  return last == '.' || last == '!' || last == '?';
}

}  // namespace

bool contains_text(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string describe_error(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  if (reads_as_sentence(trimmed)) return std::string(trimmed);
  if (trimmed == "cancelled") return "cancelled";
  // One write, so that lines from several threads do not interleave; a missing stream is fine.
  std::string line = "error shown to the user: ";
  line.append(trimmed);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::string lower = core::lower_case(trimmed);
  for (const WordList& list : kLists) {
    for (std::string_view word : list.words) {
      if (contains_text(lower, word)) return std::string(list.sentence);
    }
  }
  return std::string(kSomethingWentWrong);
}

std::string user_message_for_error(const store::DbError& error) {
  return describe_error(error.what());
}

}  // namespace envelark::app

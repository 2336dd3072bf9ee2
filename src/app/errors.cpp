// Classifying failure texts into user sentences.
#include "app/errors.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "app/call.h"
#include "mail-core/unicode.h"
#include "mail-store/connection.h"

namespace envelark::app {

namespace {

// Word lists tested in order on the lower-cased text; the first list with a hit decides. The
// network list covers the texts of Linux socket, resolver and TLS failures as well as the
// Windows socket error numbers.
struct WordList {
  // An initializer_list only points at its words; they last because kLists, a constant at
  // namespace scope, is initialized in place. Words must be in lower case, since describe_error
  // looks for them in lower-cased text.
  std::initializer_list<std::string_view> words;
  std::string_view sentence;
};

// Words match as substrings, so "os error 100" also catches "os error 10060". The order decides
// ties: "database connection lost" holds both "connect" and "database" and gets the network
// sentence.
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

// `at` must lie inside the text, because the macro reads a byte before it checks anything. It
// moves `i` past the code point, so `end` is where the next one starts. ICU's int32_t index bounds
// the text's length.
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

// Works by whole code points, so multi-byte spaces such as U+00A0 go too. The text is tested for
// emptiness before each decode, which needs a byte to read. A malformed byte reads as U+FFFD,
// which isn't white space, and ends the trimming.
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
  // One byte is enough to look at: in UTF-8 an ASCII byte never occurs inside a longer sequence.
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
  // The match is exact: "Cancelled" goes on to the word lists, hits none and ends as
  // kSomethingWentWrong.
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

namespace {

struct CodeSentence {
  std::string_view sentence;  // empty: the detail is free text, for describe_error
  bool names_host = false;    // "{}" in the sentence stands for the server
};

// Connect alone sets names_host, as its sentence is the one with a "{}". An empty result sends
// sentence_for to the failure's detail.
CodeSentence sentence_of_code(FailureCode code) {
  switch (code) {
    case FailureCode::Offline:
    case FailureCode::Tls:
    case FailureCode::TimedOut:
    case FailureCode::Closed: return {kCouldNotConnect};
    case FailureCode::Connect: return {kCouldNotReachServer, true};
    case FailureCode::Unreadable:
    case FailureCode::TooLarge:
    case FailureCode::Local: return {kSomethingWentWrong};
    case FailureCode::SignInNeeded: return {kSignInAgain};
    case FailureCode::Reset: return {kStartingOver};
    case FailureCode::Busy: return {kServerBusy};
    case FailureCode::QuotaFull: return {kMailboxFull};
    case FailureCode::Database: return {kCouldNotReadMail};
    case FailureCode::Cancelled: return {"cancelled"};
    case FailureCode::Other:
    case FailureCode::Refused:
    case FailureCode::NotFound: return {};
  }
  return {};
}

std::string host_or_server(std::string_view host) {
  return host.empty() ? std::string("the mail server") : std::string(host);
}

}  // namespace

std::string sentence_for(const Failure& failure) {
  const CodeSentence chosen = sentence_of_code(failure.code());
  if (chosen.sentence.empty()) {
    // Our own words may carry a host or file name that would hit a word list, as "ssl.example.com"
    // hits "ssl", so they get the general sentence.
    return failure.our_words() ? std::string(kSomethingWentWrong)
                               : describe_error(failure.detail());
  }
  // Only marked sentences are treated as format strings. fmt::runtime is needed because the string
  // is picked at run time.
  if (chosen.names_host)
    return fmt::format(fmt::runtime(chosen.sentence), host_or_server(failure.host()));
  return std::string(chosen.sentence);
}

std::string user_message_for_error(const store::DbError& error) {
  return sentence_for(error.failure());
}

std::string account_status_text(std::string_view account_label, const Failure& failure,
                                std::string_view account_host) {
  // Works on a copy, as the caller's failure is const; a host the failure already has wins over
  // the account's.
  Failure placed = failure;
  placed.at_host(account_host);
  const std::string sentence = placed.code() == FailureCode::NotFound
                                   ? std::string(kChangedWhileReading)
                                   : sentence_for(placed);
  std::string label(account_label);
  // The host goes beside the label only when the sentence doesn't name it, so a Connect failure
  // doesn't show it twice.
  if (!placed.host().empty() && !sentence_of_code(placed.code()).names_host) {
    label += fmt::format(" ({})", placed.host());
  }
  return label.empty() ? sentence : label + ": " + sentence;
}

// `error` must not be null, as std::rethrow_exception requires. Handlers are tried in order, so
// derived types stand first: UserMessage is an Error and std::system_error is a std::exception,
// and below their bases they would never be reached.
std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CallRefused& refused) {
    return refused.what();
  } catch (const UserMessage& sentence) {
    return sentence.what();
  } catch (const store::DbError& db) {
    return user_message_for_error(db);
  } catch (const Error& coded) {
    return sentence_for(coded.failure());
  } catch (const std::system_error& system) {
    return sentence_for(Failure(system_failure_code(system.code()), system.what()));
  } catch (const std::exception& other) {
    // Local has a fixed sentence, so the exception's own text is neither shown nor classified.
    return sentence_for(Failure(FailureCode::Local, other.what()));
  } catch (...) {
    return std::string(kSomethingWentWrong);
  }
}

}  // namespace envelark::app

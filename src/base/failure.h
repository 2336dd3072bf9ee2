// One failure as the layer that saw it knows it: the code every decision above reads, the words
// for people and logs, the protocol's own code where there is one, and the server it concerns.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace envelark {

// What went wrong, made once where the failure is seen (a socket's error code, a library's
// result, a server's response code) and never guessed again from words.
enum class FailureCode : std::uint8_t {
  Other,         // nothing more is known; the detail is free text (a server's own words)
  Offline,       // the name didn't resolve or the network has no way to the host
  Connect,       // the host was found but didn't take the connection
  Tls,           // the secure channel couldn't be set up: handshake, certificate, name
  TimedOut,      // the server stopped answering, or took too long
  Closed,        // the connection ended under a running exchange
  Unreadable,    // what the peer sent doesn't follow its protocol
  SignInNeeded,  // the credential no longer works
  Reset,         // what the account remembers of the server no longer holds
  Refused,       // the server, or the store's rules, refused this request for good
  NotFound,      // what the request names isn't there (any more)
  Busy,          // the server is busy or limited for now
  QuotaFull,     // the mailbox has no room left
  TooLarge,      // what the peer sent passed the most the program takes of it
  Database,      // the local mail store failed
  Local,         // this computer failed the work: a file or folder, a process, its memory
  Cancelled,     // the work was stopped on purpose
};

// The code's name as logs write it ("TimedOut").
std::string_view failure_code_name(FailureCode code);

class Failure {
 public:
  Failure() = default;
  Failure(FailureCode code, std::string detail, std::string protocol_code = {})
      : code_(code), detail_(std::move(detail)), protocol_code_(std::move(protocol_code)) {}

  // A failure whose detail is the program's own words, not a server's: the user reads what its
  // code says, and no word list reads the detail, which stays for the log.
  static Failure ours(FailureCode code, std::string detail) {
    Failure failure(code, std::move(detail));
    failure.our_words_ = true;
    return failure;
  }

  FailureCode code() const noexcept { return code_; }
  // For people and logs; nothing decides on it.
  const std::string& detail() const noexcept { return detail_; }
  // The protocol's own code: an IMAP response code ("OVERQUOTA"), an SMTP reply with its
  // enhanced code ("552 5.2.2"), a JMAP error type, an HTTP status, a SQLite result code.
  const std::string& protocol_code() const noexcept { return protocol_code_; }
  // The server the failure happened at; empty when the layer that made it didn't know.
  const std::string& host() const noexcept { return host_; }
  // Whether the detail is the program's own words (made by `ours`).
  bool our_words() const noexcept { return our_words_; }

  // Names the server, unless a lower layer named one already.
  Failure& at_host(std::string_view host) {
    if (host_.empty()) host_ = host;
    return *this;
  }

  friend bool operator==(const Failure&, const Failure&) = default;

 private:
  FailureCode code_ = FailureCode::Other;
  std::string detail_;
  std::string protocol_code_;
  std::string host_;
  bool our_words_ = false;
};

inline std::string_view failure_code_name(FailureCode code) {
  switch (code) {
    case FailureCode::Other: return "Other";
    case FailureCode::Offline: return "Offline";
    case FailureCode::Connect: return "Connect";
    case FailureCode::Tls: return "Tls";
    case FailureCode::TimedOut: return "TimedOut";
    case FailureCode::Closed: return "Closed";
    case FailureCode::Unreadable: return "Unreadable";
    case FailureCode::SignInNeeded: return "SignInNeeded";
    case FailureCode::Reset: return "Reset";
    case FailureCode::Refused: return "Refused";
    case FailureCode::NotFound: return "NotFound";
    case FailureCode::Busy: return "Busy";
    case FailureCode::QuotaFull: return "QuotaFull";
    case FailureCode::TooLarge: return "TooLarge";
    case FailureCode::Database: return "Database";
    case FailureCode::Local: return "Local";
    case FailureCode::Cancelled: return "Cancelled";
  }
  return "Other";
}

}  // namespace envelark

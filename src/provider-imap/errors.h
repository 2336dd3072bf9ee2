// IMAP failures: what the client reports, and how a refusal becomes a kind, by its response code
// first and by the server's free text only when the code says nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "mail-provider/sync_error.h"
#include "provider-imap/response.h"

namespace envelark::imap {

using provider::SyncError;
using provider::SyncResult;

inline constexpr std::string_view kSessionEnded = "the mail server ended the session";
inline constexpr std::string_view kStoppedAnswering = "the mail server stopped answering";
inline constexpr std::string_view kNotConnected = "not connected";
// An answer still under way when its command's time for it ran out.
inline constexpr std::string_view kAnswerNeverEnds =
    "the mail server sent an answer that never ends";
// An answer past its size limit by more than the limit again, whether or not it would end.
inline constexpr std::string_view kAnswerTooLarge =
    "the mail server sent an answer too large to take";
// A completion carrying a tag this connection never sent: whatever else the server says can't be
// paired with the commands any more.
inline constexpr std::string_view kUnsentTag =
    "the mail server answered a command Envelark never sent";

// A failure of the IMAP client itself, its code made where it was seen: the transport's as the
// system's error says (net::transport_failure), Closed for the end of the stream, TimedOut for a
// server that stopped answering, Unreadable for bytes that don't follow the protocol, Other for
// input the client won't send; or a NO or BAD completion of a command it ran by itself (sign-in,
// APPEND), judged as a command's refusal (map_imap_error), which a sign-in judges again.
struct ClientError {
  // What the code doesn't say: whether the connection still holds, and the end of the stream
  // (Closed like a connection cut) that ends a reader's answers.
  enum class Kind {
    Failed,        // the connection can't be trusted any more: the code says why
    Ended,         // the server ended the stream
    InvalidInput,  // nothing was sent
    Completion,    // the server answered the command
  };
  Kind kind = Kind::Failed;
  Failure failure;  // the detail is the client's words; for a completion, code and server text
  std::string server_text;           // a completion's text as the server wrote it
  std::optional<ResponseCode> code;  // a completion's response code

  static ClientError completion(const Response& tagged);
  static ClientError transport(const std::error_code& ec);
  static ClientError failed(FailureCode code, std::string detail) {
    return {Kind::Failed, Failure(code, std::move(detail)), {}, {}};
  }
  static ClientError ended() {
    return {Kind::Ended, Failure(FailureCode::Closed, std::string(kSessionEnded)), {}, {}};
  }
  static ClientError invalid_input(std::string detail) {
    return {Kind::InvalidInput, Failure(FailureCode::Other, std::move(detail)), {}, {}};
  }
  const std::string& description() const { return failure.detail(); }
};

// The failure a completion's response code stands for, carrying `text` and the code's name:
// SignInNeeded for a credential that no longer works, Busy for a server busy or limited for now,
// QuotaFull, NotFound for NONEXISTENT, Other for a server broken for now, Refused for the codes
// that say asking again won't help; none when the code says nothing about what to do next
// (ALERT, codes this client doesn't know).
std::optional<SyncError> judge_response_code(const std::optional<ResponseCode>& code,
                                             std::string text);

// What a NO or BAD refused: a command, or a password sign-in (LOGIN).
enum class Refusal { Command, SignIn };

// Whether a refusal's own words say it is for now: "unavailable", "limit", "inuse", "overquota",
// "too many", "bandwidth", "system error", "try again" or "temporar" anywhere in the text,
// ignoring ASCII case ("unlimited" holds "limit"). A refused sign-in is for now only on the words
// that say the server is busy or limiting: "unavailable", "try again", "temporar", "too many" and
// "limit"; on any other, trying the password again and again could lock the account.
bool says_for_now(std::string_view text, Refusal refusal);

// A NO or BAD whose code said nothing: SignInNeeded when the text says something expired, Other
// (tried again later) when its words say it is for now, else Refused, each with the server's own
// words for the user to read.
SyncError classify_server_text(std::string text);

// The server's own words of a completion the client reports: its text, or the whole description
// when the server gave none.
std::string server_text_of(const ClientError& completion);

// The client's failure as it was made; a completion's with the server's own words.
SyncError map_imap_client_error(const ClientError& failure);

// A tagged completion read by the command exchange: success for OK.
SyncResult<void> map_imap_error(std::string_view status, const std::optional<ResponseCode>& code,
                                std::string_view text);

// An untagged BYE: the credential ran out when its text says "expired".
SyncError classify_expired(std::string text);
// An untagged BYE as a whole: classify_expired of its text; without one, Closed with
// kSessionEnded.
SyncError classify_bye(const Response& bye);

}  // namespace envelark::imap

// Classifying IMAP failures: by the response code first, by the server's free text without one.
#include "provider-imap/errors.h"

#include <algorithm>
#include <array>

#include "net/stream.h"
#include "provider-imap/text.h"

namespace envelark::imap {

ClientError ClientError::completion(const Response& tagged) {
  ClientError failure;
  failure.kind = Kind::Completion;
  failure.server_text = tagged.text;
  failure.code = tagged.code;
  if (tagged.code) failure.description = tagged.code->render();
  if (!tagged.text.empty()) {
    if (!failure.description.empty()) failure.description += " ";
    failure.description += tagged.text;
  }
  if (failure.description.empty()) failure.description = tagged.name;
  return failure;
}

ClientError ClientError::transport(const std::error_code& ec) {
  ClientError failure = of(Kind::Transport, ec.message());
  failure.transport_code = net::transport_failure(ec).code();
  return failure;
}

std::optional<SyncError> judge_response_code(const std::optional<ResponseCode>& code,
                                             std::string text) {
  if (!code) return std::nullopt;
  struct Judged {
    std::string_view name;
    FailureCode failure;
  };
  static constexpr std::array<Judged, 22> kCodes = {{
      // The credential itself is no good any more.
      {"AUTHENTICATIONFAILED", FailureCode::SignInNeeded},
      {"AUTHORIZATIONFAILED", FailureCode::SignInNeeded},
      {"EXPIRED", FailureCode::SignInNeeded},
      // The server is busy or limited for now.
      {"UNAVAILABLE", FailureCode::Busy},
      {"INUSE", FailureCode::Busy},
      {"LIMIT", FailureCode::Busy},
      {"OVERQUOTA", FailureCode::QuotaFull},
      // Broken for now: may work later.
      {"SERVERBUG", FailureCode::Other},
      {"CORRUPTION", FailureCode::Other},
      {"EXPUNGEISSUED", FailureCode::Other},
      {"NONEXISTENT", FailureCode::NotFound},
      // Asking again the same way won't help.
      {"PRIVACYREQUIRED", FailureCode::Refused},
      {"CONTACTADMIN", FailureCode::Refused},
      {"NOPERM", FailureCode::Refused},
      {"CANNOT", FailureCode::Refused},
      {"CLIENTBUG", FailureCode::Refused},
      {"ALREADYEXISTS", FailureCode::Refused},
      {"TRYCREATE", FailureCode::Refused},
      {"HASCHILDREN", FailureCode::Refused},
      {"BADCHARSET", FailureCode::Refused},
      {"UNKNOWN-CTE", FailureCode::Refused},
      {"TOOBIG", FailureCode::Refused},
  }};
  for (const Judged& judged : kCodes) {
    if (!code->is(judged.name)) continue;
    if (judged.failure == FailureCode::SignInNeeded) return SyncError::needs_sign_in();
    return SyncError::of(judged.failure, std::move(text), std::string(judged.name));
  }
  return std::nullopt;
}

bool says_for_now(std::string_view text, Refusal refusal) {
  struct Word {
    std::string_view text;
    bool for_sign_in;
  };
  static constexpr std::array<Word, 9> kWords = {{
      {"unavailable", true},
      {"limit", true},
      {"inuse", false},
      {"overquota", false},
      {"too many", true},
      {"bandwidth", false},
      {"system error", false},
      {"try again", true},
      {"temporar", true},
  }};
  const std::string lowered = ascii_lower(text);
  return std::ranges::any_of(kWords, [&](const Word& word) {
    return (refusal == Refusal::Command || word.for_sign_in) &&
           lowered.find(word.text) != std::string::npos;
  });
}

SyncError classify_server_text(std::string text) {
  if (contains_lowered(text, "expired")) return SyncError::needs_sign_in();
  if (says_for_now(text, Refusal::Command)) return SyncError::other(std::move(text));
  return SyncError::refused(std::move(text));
}

std::string server_text_of(const ClientError& completion) {
  return completion.server_text.empty() ? completion.description : completion.server_text;
}

SyncError map_imap_client_error(const ClientError& failure) {
  if (failure.kind == ClientError::Kind::Completion) {
    if (auto judged = judge_response_code(failure.code, server_text_of(failure))) return *judged;
    return classify_server_text(server_text_of(failure));
  }
  switch (failure.kind) {
    case ClientError::Kind::Transport:
      return SyncError::of(failure.transport_code, failure.description);
    case ClientError::Kind::Closed: return SyncError::of(FailureCode::Closed, failure.description);
    case ClientError::Kind::TimedOut:
      return SyncError::of(FailureCode::TimedOut, failure.description);
    case ClientError::Kind::Unreadable:
      return SyncError::of(FailureCode::Unreadable, failure.description);
    case ClientError::Kind::InvalidInput:
    case ClientError::Kind::Completion: break;
  }
  return SyncError::other(failure.description);
}

SyncResult<void> map_imap_error(std::string_view status, const std::optional<ResponseCode>& code,
                                std::string_view text) {
  if (ascii_iequals(status, "OK")) return {};
  if (ascii_iequals(status, "NO") || ascii_iequals(status, "BAD")) {
    // The code travels as the failure's protocol code; the detail is the server's own words.
    std::string server_text(text.empty() ? std::string_view("refused") : text);
    if (auto judged = judge_response_code(code, server_text)) return std::unexpected(*judged);
    return std::unexpected(classify_server_text(std::move(server_text)));
  }
  return std::unexpected(SyncError::of(
      FailureCode::Unreadable, text.empty() ? std::string(kSessionEnded) : std::string(text)));
}

SyncError classify_expired(std::string text) {
  if (contains_lowered(text, "expired")) return SyncError::needs_sign_in();
  return SyncError::of(FailureCode::Closed, std::move(text));
}

SyncError classify_bye(const Response& bye) {
  return classify_expired(bye.text.empty() ? std::string(kSessionEnded) : bye.text);
}

}  // namespace envelark::imap

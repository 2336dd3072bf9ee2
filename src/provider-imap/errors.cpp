// Classifying IMAP failures: by the response code first, by the server's free text without one.
#include "provider-imap/errors.h"

#include <algorithm>
#include <array>

#include "net/stream.h"
#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

// A NO or BAD of a command: by its response code, or by the server's words without one.
SyncError judge_refusal(const std::optional<ResponseCode>& code, std::string text) {
  if (auto judged = judge_response_code(code, text)) return std::move(*judged);
  return classify_server_text(std::move(text));
}

}  // namespace

ClientError ClientError::completion(const Response& tagged) {
  std::string description;
  if (tagged.code) description = tagged.code->render();
  if (!tagged.text.empty()) {
    if (!description.empty()) description += " ";
    description += tagged.text;
  }
  if (description.empty()) description = tagged.name;
  const Failure failure =
      judge_refusal(tagged.code, tagged.text.empty() ? description : tagged.text).failure();
  // Judged as a command's refusal; the detail is what the client reports.
  return {Kind::Completion,
          Failure(failure.code(), std::move(description), failure.protocol_code()), tagged.text,
          tagged.code};
}

ClientError ClientError::transport(const std::error_code& ec) {
  return {Kind::Failed, net::transport_failure(ec), {}, {}};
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
  return completion.server_text.empty() ? completion.description() : completion.server_text;
}

SyncError map_imap_client_error(const ClientError& failure) {
  if (failure.kind != ClientError::Kind::Completion) return SyncError(failure.failure);
  // Judged when it came; as a sync failure it carries the server's own words.
  if (failure.failure.code() == FailureCode::SignInNeeded) return SyncError::needs_sign_in();
  return SyncError::of(failure.failure.code(), server_text_of(failure),
                       failure.failure.protocol_code());
}

SyncResult<void> map_imap_error(std::string_view status, const std::optional<ResponseCode>& code,
                                std::string_view text) {
  if (ascii_iequals(status, "OK")) return {};
  if (ascii_iequals(status, "NO") || ascii_iequals(status, "BAD")) {
    // The code travels as the failure's protocol code; the detail is the server's own words.
    return std::unexpected(
        judge_refusal(code, std::string(text.empty() ? std::string_view("refused") : text)));
  }
  return std::unexpected(SyncError::of(
      FailureCode::Unreadable, text.empty() ? std::string(kSessionEnded) : std::string(text)));
}

SyncError classify_expired(std::string text) {
  if (contains_lowered(text, "expired")) return SyncError::needs_sign_in();
  return SyncError::of(FailureCode::Closed, std::move(text));
}

SyncError classify_bye(const Response& bye) {
  if (bye.text.empty()) return SyncError::of(FailureCode::Closed, std::string(kSessionEnded));
  return classify_expired(bye.text);
}

}  // namespace envelark::imap

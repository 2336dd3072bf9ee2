// Classifying IMAP failures by the server's words.
#include "provider-imap/errors.h"

#include <algorithm>
#include <array>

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

std::optional<SyncError> judge_response_code(const std::optional<ResponseCode>& code,
                                             std::string text) {
  if (!code) return std::nullopt;
  // The credential itself is no good any more.
  static constexpr std::array<std::string_view, 3> kSignIn = {"AUTHENTICATIONFAILED",
                                                              "AUTHORIZATIONFAILED", "EXPIRED"};
  // The server is busy, limited, full or broken for now.
  static constexpr std::array<std::string_view, 7> kPassing = {
      "UNAVAILABLE", "INUSE", "LIMIT", "OVERQUOTA", "SERVERBUG", "CORRUPTION", "EXPUNGEISSUED"};
  // Asking again the same way won't help.
  static constexpr std::array<std::string_view, 12> kRefusing = {
      "PRIVACYREQUIRED", "CONTACTADMIN", "NOPERM",      "CANNOT",     "CLIENTBUG",   "NONEXISTENT",
      "ALREADYEXISTS",   "TRYCREATE",    "HASCHILDREN", "BADCHARSET", "UNKNOWN-CTE", "TOOBIG"};
  const auto listed = [&](const auto& names) {
    return std::ranges::any_of(names, [&](std::string_view name) { return code->is(name); });
  };
  if (listed(kSignIn)) return SyncError::needs_sign_in();
  if (listed(kPassing)) return SyncError::other(std::move(text));
  if (listed(kRefusing)) return SyncError::refused(std::move(text));
  return std::nullopt;
}

SyncError classify_server_text(std::string text) {
  if (contains_lowered(text, "expired")) return SyncError::needs_sign_in();
  static constexpr std::array<std::string_view, 9> kPassing = {
      "unavailable", "limit",        "inuse",     "overquota", "too many",
      "bandwidth",   "system error", "try again", "temporar"};
  const std::string lowered = ascii_lower(text);
  for (auto word : kPassing) {
    if (lowered.find(word) != std::string::npos) return SyncError::other(std::move(text));
  }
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
  return SyncError::other(failure.description);
}

SyncResult<void> map_imap_error(std::string_view status, const std::optional<ResponseCode>& code,
                                std::string_view text) {
  if (ascii_iequals(status, "OK")) return {};
  if (ascii_iequals(status, "NO") || ascii_iequals(status, "BAD")) {
    std::string classified = code ? code->render() + " " : std::string();
    classified += text.empty() ? std::string_view("refused") : text;
    if (auto judged = judge_response_code(code, classified)) return std::unexpected(*judged);
    return std::unexpected(classify_server_text(std::move(classified)));
  }
  return std::unexpected(
      SyncError::other(text.empty() ? std::string(kSessionEnded) : std::string(text)));
}

SyncError classify_expired(std::string text) {
  if (contains_lowered(text, "expired")) return SyncError::needs_sign_in();
  return SyncError::other(std::move(text));
}

SyncError classify_bye(const Response& bye) {
  return classify_expired(bye.text.empty() ? std::string(kSessionEnded) : bye.text);
}

}  // namespace envelark::imap

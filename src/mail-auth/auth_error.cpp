// The sign-in errors' texts.
#include "mail-auth/auth_error.h"

#include <fmt/format.h>

#include "net/http.h"

namespace envelark::auth {

AuthError AuthError::declined(std::optional<std::string> description) {
  AuthError error(Kind::Declined, {});
  error.description_ = std::move(description);
  return error;
}

std::string AuthError::display_text() const {
  switch (kind_) {
    case Kind::Declined: return "Access wasn't allowed, so nothing was added.";
    case Kind::SignInNeeded: return "This account needs you to sign in again.";
    default: return text_;
  }
}

AuthError auth_error_text(const net::HttpFailure& failure, std::string_view url) {
  std::string text = failure.text;
  if (!url.empty()) {
    for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at))
      text.erase(at, url.size());
  }
  return AuthError::offline(std::move(text));
}

std::string status_text(int status) {
  const std::string_view phrase = net::http_reason_phrase(status);
  if (phrase.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, phrase);
}

std::string service_trouble_sentence(int status) {
  return fmt::format("The sign-in service isn't working right now ({}). Try again later.",
                     status_text(status));
}

}  // namespace envelark::auth

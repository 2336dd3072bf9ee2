// The sign-in errors' texts.
#include "mail-auth/auth_error.h"

#include <fmt/format.h>

#include "net/http.h"
#include "net/url.h"

namespace envelark::auth {

// Builds the sign-in errors and keeps two views of each: a kind with its text, and a Failure for
// the layers above. The constructor derives the Failure from the kind, so most factories only
// choose a kind. auth_error_text starts from an Offline error, then replaces that Failure with one
// that keeps the HTTP client's codes.
AuthError::AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  switch (kind_) {
    case Kind::Declined: failure_ = Failure(FailureCode::Refused, display_text()); break;
    case Kind::SignInNeeded: failure_ = Failure(FailureCode::SignInNeeded, {}); break;
    case Kind::Offline:
    case Kind::Rejected:
    case Kind::Failed:
    case Kind::Unsaved: failure_ = Failure(FailureCode::Other, text_); break;
  }
}

// The server's words stay in description_ alone; the shown sentence and the failure's text are the
// fixed one.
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

AuthError auth_error_text(const Failure& failure, std::string_view url) {
  std::string text = failure.detail();
  // An empty url would match at every position and erase nothing, so the loop would never end.
  if (!url.empty()) {
    for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at))
      text.erase(at, url.size());
  }
  // Copies the text, since the next line moves it away.
  AuthError error = AuthError::offline(text);
  error.failure_ = Failure(failure.code(), std::move(text), failure.protocol_code());
  // The failure's own host goes first; the endpoint's host only fills in when none was named.
  error.at_host(failure.host());
  error.at_host(endpoint_host(url));
  return error;
}

std::string endpoint_host(std::string_view url) {
  auto parsed = net::parse_url(url);
  return parsed && parsed->host ? *parsed->host : std::string();
}

std::string status_text(int status) { return net::http_status_text(status); }

std::string service_trouble_sentence(int status) {
  return fmt::format("The sign-in service isn't working right now ({}). Try again later.",
                     status_text(status));
}

}  // namespace envelark::auth

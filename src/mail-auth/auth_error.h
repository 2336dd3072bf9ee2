// The failure of every sign-in step, with the sentence each kind shows.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace envelark::auth {

class AuthError {
 public:
  // Which outcome of the sign-in it is, for its sentence, which the code doesn't tell: a refusal
  // on the service's page, a service out of reach, a grant refused for good or for now, one not
  // kept, or anything else.
  enum class Kind : std::uint8_t {
    Declined,      // the user refused on the service's page
    Offline,       // the service couldn't be reached, or answered with a server error
    SignInNeeded,  // the grant was refused for good
    Rejected,      // the grant was refused for now
    Failed,        // anything else, with a finished sentence
    Unsaved,       // a renewed grant couldn't be kept in the credential store
  };

  static AuthError declined(std::optional<std::string> description);
  static AuthError offline(std::string text) { return {Kind::Offline, std::move(text)}; }
  static AuthError sign_in_needed() { return {Kind::SignInNeeded, {}}; }
  static AuthError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static AuthError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static AuthError unsaved(std::string text) { return {Kind::Unsaved, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The server's description of a refusal (Declined only), trimmed; absent when it gave none.
  const std::optional<std::string>& description() const { return description_; }
  // The carried text of the kinds that have one.
  const std::string& text() const { return text_; }
  std::string display_text() const;

  // As the layers above judge it, made with the error: a request that got no answer keeps the
  // HTTP client's failure (its detail without the request's URL), a refused grant is
  // SignInNeeded, Declined Refused; the rest carry their finished sentence or the server's words
  // as free text. At the sign-in service's host where the error was placed there.
  const Failure& failure() const { return failure_; }
  // Names the sign-in service's server, unless the HTTP client named one already.
  AuthError& at_host(std::string_view host) {
    failure_.at_host(host);
    return *this;
  }

  // The same when they say the same: where they were seen and the HTTP client's code are not
  // compared.
  friend bool operator==(const AuthError& a, const AuthError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.description_ == b.description_;
  }

 private:
  friend AuthError auth_error_text(const Failure& failure, std::string_view url);
  AuthError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
  std::optional<std::string> description_;
  Failure failure_;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

// A failed HTTP request as the Offline error, with the request URL taken out of its text.
AuthError auth_error_text(const Failure& failure, std::string_view url);

// "The sign-in service isn't working right now (503 Service Unavailable). Try again later."
std::string service_trouble_sentence(int status);
// "503 Service Unavailable"; "<unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

// The sign-in service's host of an endpoint URL; empty for one that doesn't parse.
std::string endpoint_host(std::string_view url);

inline constexpr const char* kTryLater = "Sign-in failed. Try again later.";
inline constexpr const char* kTryAgain = "Sign-in failed. Try again.";
inline constexpr const char* kNotForDesktop =
    "This sign-in service doesn't work with desktop apps like Envelark.";
inline constexpr const char* kNeedsMailAccess =
    "Envelark needs access to your mail. Sign in again and allow it.";

}  // namespace envelark::auth

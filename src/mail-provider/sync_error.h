// The failure value of every mail provider operation and of the sync engine's steps.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/failure.h"

namespace envelark::provider {

// A provider's failure: the Failure its boundary made, and what the caller is to do next as the
// kind: have the user sign in, start the account over, give the request up, or try again later.
class SyncError {
 public:
  enum class Kind : std::uint8_t {
    NeedsSignIn,  // the credential no longer works
    Reset,        // what the account remembers of the server is no longer valid
    Refused,      // the server refused this request for good
    Other,        // anything else; may work later
  };

  explicit SyncError(Failure failure) : failure_(std::move(failure)) {}

  static SyncError needs_sign_in() { return SyncError(Failure(FailureCode::SignInNeeded, {})); }
  static SyncError reset() { return SyncError(Failure(FailureCode::Reset, {})); }
  // A refusal in the server's or the program's words, without a code of its own.
  static SyncError refused(std::string text) {
    return SyncError(Failure(FailureCode::Refused, std::move(text)));
  }
  // Free text that may work later.
  static SyncError other(std::string text) {
    return SyncError(Failure(FailureCode::Other, std::move(text)));
  }
  static SyncError of(FailureCode code, std::string text, std::string protocol_code = {}) {
    return SyncError(Failure(code, std::move(text), std::move(protocol_code)));
  }

  // Decided by the code: what a server refused for good (or never had) is given up, the rest may
  // work later.
  Kind kind() const {
    switch (failure_.code()) {
      case FailureCode::SignInNeeded: return Kind::NeedsSignIn;
      case FailureCode::Reset: return Kind::Reset;
      case FailureCode::Refused:
      case FailureCode::NotFound: return Kind::Refused;
      default: return Kind::Other;
    }
  }
  FailureCode code() const { return failure_.code(); }
  const Failure& failure() const& { return failure_; }
  Failure failure() && { return std::move(failure_); }
  // The carried text: empty for NeedsSignIn and Reset.
  const std::string& text() const { return failure_.detail(); }

  SyncError& at_host(std::string_view host) {
    failure_.at_host(host);
    return *this;
  }

  // The text a caller shows that has no classifier at hand.
  std::string display_text() const {
    switch (kind()) {
      case Kind::NeedsSignIn: return "This account needs you to sign in again.";
      case Kind::Reset:
        return "Envelark needs to check this account from the start. That happens by itself.";
      case Kind::Refused:
      case Kind::Other: return text();
    }
    return text();
  }

  friend bool operator==(const SyncError&, const SyncError&) = default;

 private:
  Failure failure_;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

}  // namespace envelark::provider

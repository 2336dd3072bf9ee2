// The failure value of every mail provider operation and of the sync engine's steps.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/failure.h"

namespace envelark::provider {

// A provider's failure: the Failure its boundary made, whose code tells the caller what to do
// next: have the user sign in (SignInNeeded), start the account over (Reset), give the request
// up (is_final), or try again later.
class SyncError {
 public:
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
  // A failure in the program's own words: the user reads the code's sentence, never the words.
  static SyncError ours(FailureCode code, std::string text) {
    return SyncError(Failure::ours(code, std::move(text)));
  }
  static SyncError of(FailureCode code, std::string text, std::string protocol_code = {}) {
    return SyncError(Failure(code, std::move(text), std::move(protocol_code)));
  }

  // Whether asking again won't help: the server refused the request for good, what it names
  // isn't there, or what came back is more than the program takes.
  bool is_final() const {
    const FailureCode code = failure_.code();
    return code == FailureCode::Refused || code == FailureCode::NotFound ||
           code == FailureCode::TooLarge;
  }
  FailureCode code() const { return failure_.code(); }
  const Failure& failure() const& { return failure_; }
  Failure failure() && { return std::move(failure_); }
  // The carried text: empty for the bare sign-in needed and reset.
  const std::string& text() const { return failure_.detail(); }

  SyncError& at_host(std::string_view host) {
    failure_.at_host(host);
    return *this;
  }

  // The text a caller shows that has no classifier at hand.
  std::string display_text() const {
    switch (code()) {
      case FailureCode::SignInNeeded: return "This account needs you to sign in again.";
      case FailureCode::Reset:
        return "Envelark needs to check this account from the start. That happens by itself.";
      default: return text();
    }
  }

  friend bool operator==(const SyncError&, const SyncError&) = default;

 private:
  Failure failure_;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

}  // namespace envelark::provider

// The failure value of every mail provider operation and of the sync engine's steps.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace envelark::sync {

// What the caller is to do next is the kind: have the user sign in, start the account over,
// give the request up, or try again later.
class SyncError {
 public:
  enum class Kind : std::uint8_t {
    NeedsSignIn,  // the credential no longer works
    Reset,        // what the account remembers of the server is no longer valid
    Refused,      // the server refused this request for good
    Other,        // anything else; may work later
  };

  static SyncError needs_sign_in() { return SyncError(Kind::NeedsSignIn, {}); }
  static SyncError reset() { return SyncError(Kind::Reset, {}); }
  static SyncError refused(std::string text) { return SyncError(Kind::Refused, std::move(text)); }
  static SyncError other(std::string text) { return SyncError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text: empty for NeedsSignIn and Reset.
  const std::string& text() const { return text_; }

  // The one sentence the user sees.
  std::string display_text() const {
    switch (kind_) {
      case Kind::NeedsSignIn: return "This account needs you to sign in again.";
      case Kind::Reset:
        return "Envelark needs to check this account from the start. That happens by itself.";
      case Kind::Refused:
      case Kind::Other: return text_;
    }
    return text_;
  }

  friend bool operator==(const SyncError&, const SyncError&) = default;

 private:
  SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

}  // namespace envelark::sync

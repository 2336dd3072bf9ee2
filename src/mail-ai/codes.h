// Finding the one-time code (sign-in, verification, confirmation) a message carries, so that the
// user can copy it with one click.
//
// A pure function of the subject and body text: no state, no files, no errors; any thread may
// call it (the notification thread and the runtime's tasks do).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace envelark::ai {

struct OneTimeCode {
  std::string shown;   // as the message writes it, e.g. "123 456"
  std::string copied;  // as it goes to the clipboard, e.g. "123456"
  friend bool operator==(const OneTimeCode&, const OneTimeCode&) = default;
};

// The code nearest to a code keyword ("verification code", "your code", "2fa", ...) in the
// subject or in the first 4000 bytes of the body; nothing when there is no keyword, or nothing
// near one that looks like a code rather than a date, an amount, a reference or a phone number.
std::optional<OneTimeCode> find_one_time_code(std::string_view subject, std::string_view body);

}  // namespace envelark::ai

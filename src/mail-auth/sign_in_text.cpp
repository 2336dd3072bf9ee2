// The sentences of failed sign-ins.
#include "mail-auth/sign_in_text.h"

#include <fmt/format.h>

#include <cstdio>

namespace envelark::auth {

namespace {

// What a server said, on one line of the error stream: its control characters can't start lines
// of their own.
std::string one_line(std::string_view text) {
  std::string out(text);
  // The test goes through unsigned char because, where char is signed, UTF-8 bytes from 0x80 up
  // are negative, would pass for control characters and would become spaces.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

}  // namespace

std::string sign_in_error_text(std::string_view service_name, AuthError error) {
  switch (error.kind()) {
    case AuthError::Kind::Declined: {
      // Only the logged copy goes through one_line; the returned sentence carries the description
      // as the server sent it, line breaks included.
      const auto& description = error.description();
      std::fprintf(stderr, "sign-in declined: %s\n",
                   description ? one_line(*description).c_str() : "no reason given");
      if (!description)
        return fmt::format(
            "{} didn't let Envelark in, so nothing was added. If you pressed Allow, this "
            "account's plan may not allow other apps.",
            service_name);
      const char last = description->back();
      // A full stop is added only when the server's text doesn't end itself: "Not allowed" becomes
      // "Not allowed." while "Nope!" stays as it is.
      const bool ended = last == '.' || last == '!' || last == '?';
      return fmt::format("{} didn't let Envelark in. It said: {}{}", service_name, *description,
                         ended ? "" : ".");
    }
    case AuthError::Kind::Offline:
      std::fprintf(stderr, "sign-in offline: %s\n", one_line(error.text()).c_str());
      return fmt::format("Couldn't reach {}. Check your internet.", service_name);
    // The remaining kinds log nothing, and their own display text follows the lead-in.
    default: return "Signing in didn't work. " + error.display_text();
  }
}

}  // namespace envelark::auth

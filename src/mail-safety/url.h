// The part of URL parsing (by the WHATWG URL Standard) that link cleaning and link checks need:
// the scheme a browser reads from an attribute value, and the user name and host of an absolute
// http or https URL, with the browser's host handling (IDNA, percent escapes, IPv4 number forms,
// IPv6, back-slashes read as slashes).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace envelark::safety {

// The ASCII-lower-cased scheme, or none when the value has no scheme (a relative URL). Leading
// and trailing C0 controls and spaces and every tab and line break are ignored, as browsers do.
std::optional<std::string> url_scheme(std::string_view value);

struct WebUrl {
  bool https = false;
  std::string username;  // before "@" and any ":" in the authority; empty when there is none
  std::string host;      // serialised: ASCII lower case, IPv4 dotted, IPv6 in brackets
};

// None unless the value is an absolute http or https URL that a browser would accept.
std::optional<WebUrl> parse_web_url(std::string_view value);

}  // namespace envelark::safety

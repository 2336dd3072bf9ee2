// URLs taken apart by the generic syntax, for comparing them and reading their queries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace envelark::net {

// A parsed absolute URL. Scheme and host are lower-case; a port equal to the scheme's default
// (http 80, https 443) is dropped; http and https always have a host and a path of at least "/".
struct Url {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::optional<std::string> host;  // absent without an authority ("com.example:/path")
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string text() const;
};

// A port number as settings write it: decimal digits only, one leading "+" allowed, at most
// 65535 (leading zeros are fine). None for anything else, the empty text included.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

// None for anything that isn't an absolute URL: no scheme, white space or control characters,
// a port that isn't a number up to 65535, an http(s) URL without a host.
std::optional<Url> parse_url(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: unreserved bytes as they are, space as "+", every other
// byte as "%" and two upper-case hexadecimal digits; pairs joined by "&".
std::string form_urlencode(const FormPairs& pairs);
// For a URL's query or path: the unreserved bytes (ASCII letters, digits, "-", ".", "_", "~") as
// they are, every other byte as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);
// The pairs of a query or form body, in order: "+" is a space, percent escapes decoded (a
// malformed escape stays as it is), a piece without "=" has an empty value.
FormPairs parse_form(std::string_view text);

}  // namespace envelark::net

// The generic URL syntax and form encoding.
#include "net/url.h"

#include <charconv>

namespace envelark::net {

namespace {

// Splits URLs into their parts, puts them back together, and encodes and decodes form pairs.
// parse_url cuts the text from the outside in: scheme, fragment, query, then authority and path;
// it normalises on the way, so Url::text gives the normalised spelling and not always the input.
// Both encoders share append_encoded and differ in the bytes they keep and in how they write a
// space. The helpers work on ASCII bytes and don't depend on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Expects a lower-case scheme. This list also decides what is_web_scheme accepts, so a scheme
// added here gets parse_url's demand for a host and its "/" path too.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_web_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Both digits must exist and be hexadecimal, or the "%" is copied as it is and decoding goes
      // on with the next byte. "%21" gives 2 * 16 + 1 = 33, which is "!".
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// ASCII letters, digits and the bytes of `kept` as they are, a space as "+" when `space_as_plus`,
// every other byte as "%XX".
void append_encoded(std::string& out, std::string_view text, std::string_view kept,
                    bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // char may be signed; without the cast a byte such as 0xC3 could give a negative index below.
    // As unsigned it gives 12 and 3, so "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || kept.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

}  // namespace

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value is at most 65535 before the next one and the
    // multiplication can't wrap, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Tests whether a part is present, not whether it is empty: an empty query still writes its "?".
// User info and port are written only along with a host.
std::string Url::text() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  Url url;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  url.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" divides, so "a@b@h" has the user info "a@b" and the host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is looked for only after the "]". The
    // brackets stay in the host, which lets text() write it back unchanged.
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (const std::size_t port_colon = authority.rfind(':');
               port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    if (host.find_first_of("[]@") != std::string_view::npos && !host.starts_with('['))
      return std::nullopt;
    url.host = lowered(host);
    // A colon with nothing after it counts as no port.
    if (!port.empty()) {
      unsigned value = 0;
      auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
      // from_chars stops at the first non-digit, so "8a" parses as 8 and is caught by the end
      // check.
      if (error != std::errc() || end != port.data() + port.size() || value > 65535)
        return std::nullopt;
      // Schemes without a default compare unequal to any number, so their port is always kept.
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
  }
  url.path = std::string(rest);
  if (is_web_scheme(url.scheme)) {
    if (!url.host || url.host->empty()) return std::nullopt;
    if (url.path.empty()) url.path = "/";
  }
  return url;
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // After the first pair `out` holds at least "=", so being empty marks the first pair even when
    // its name and value are both empty.
    if (!out.empty()) out += '&';
    append_encoded(out, name, "*-._", true);
    out += '=';
    append_encoded(out, value, "*-._", true);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  append_encoded(out, text, "-._~", false);
  return out;
}

FormPairs parse_form(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value. The first
    // "=" divides: "a=b=c" gives "a" and "b=c".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(form_decode(piece), std::string());
    else
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace envelark::net

// A WHATWG URL parser reduced to schemes, user names and hosts of http and https URLs.
#include "mail-safety/url.h"

#include <array>
#include <cstdint>
#include <vector>

#include "mail-core/unicode.h"
#include "mail-safety/domains.h"

namespace envelark::safety {
namespace {

// Each of the two entry points, url_scheme and parse_web_url, makes a cleaned copy of the value
// with preprocess and reads the scheme from it with scheme_of. parse_web_url then cuts that copy
// into authority, user name, port and host, and hands the host to parse_host. Bracketed hosts go
// to parse_ipv6; others are decoded, converted to ASCII and checked, and go on to parse_ipv4 if
// their last label is numeric. A refusal at any stage comes back as an empty optional, with no
// partial result. The helpers work on views, so the cleaned copy must outlive them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives 0 to 15, or -1 for any other character, so callers must test the sign before using it as a
// digit.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the parser sees of the value: outer C0 controls and spaces gone, tabs and breaks removed.
std::string preprocess(std::string_view value) {
  std::size_t start = 0;
  std::size_t end = value.size();
  while (start < end && static_cast<unsigned char>(value[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(value[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - start);
  // Tabs and breaks go wherever they stand, so "java\tscr\nipt:" becomes "javascript:". Inner
  // spaces stay and make scheme_of or the host check refuse the text.
  for (std::size_t i = start; i < end; ++i) {
    if (value[i] != '\t' && value[i] != '\n' && value[i] != '\r') out.push_back(value[i]);
  }
  return out;
}

// The scheme of preprocessed input, with the position after its ":".
std::optional<std::pair<std::string, std::size_t>> scheme_of(std::string_view input) {
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  for (std::size_t i = 1; i < input.size(); ++i) {
    const char c = input[i];
    // The position counts in the preprocessed text, so the caller must go on reading that text and
    // not the raw value.
    if (c == ':') return std::pair{core::ascii_lower(input.substr(0, i)), i + 1};
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. Values beyond 2^32 saturate,
// which is enough to refuse them.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // "0300" is read as 3 * 64 = 192. A lone "0" is too short for this branch and stays decimal,
    // while a bare "0x" has no digits left and counts as 0.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps the next multiplication far below 64 bits, so a long number
    // can't wrap round to a small, acceptable one.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() unchecked. A final dot
// yields an empty last part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must treat the name as IPv4. One final dot is ignored. An all-digit
// last label counts even if it is no valid number: "a.09" is sent to parse_ipv4 and refused there,
// not kept as a domain name.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns it serialised with brackets. piece is the next
// slot to fill, and compress is the slot just after a "::", which may occur once.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives a null character, which matches no test below, so the look-ahead
  // needs no bounds checks.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && hex_value(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, but the dot shows that an IPv4 tail starts here, so
      // they are read again as decimal. The tail fills two pieces, hence the limit of 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes share one piece: 192 and 168 give 0xC0A8. The piece advances after the
        // second and fourth byte.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "::1", piece is 2 and compress is 1, so one swap takes the 1 from slot 1 to slot 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // An earlier piece has already written its own ":", so one more completes the "::"; at the
      // start both are needed.
      out.append(i == 0 ? "::" : ":");
      i += best_length - 1;
      continue;
    }
    std::string hex;
    // The hex.empty() test gives a zero piece its single "0"; other pieces get no leading zeros.
    for (unsigned v = address[i]; v || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
    out.append(hex);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == 0x7F ||
         std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string decoded;
  decoded.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      decoded.push_back(input[i]);
    }
  }
  // Decoding comes first because escapes can spell any byte, including broken UTF-8. The forbidden
  // bytes are checked after the conversion, so "exa%20mple.com" is refused just like a literal
  // space.
  std::optional<std::string> ascii = domain_to_ascii(core::repair_utf8(decoded));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (const char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view value) {
  auto scheme = scheme_of(preprocess(value));
  if (!scheme) return std::nullopt;
  return std::move(scheme->first);
}

std::optional<WebUrl> parse_web_url(std::string_view value) {
  const std::string input = preprocess(value);
  const auto scheme = scheme_of(input);
  if (!scheme || (scheme->first != "http" && scheme->first != "https")) return std::nullopt;
  WebUrl url;
  url.https = scheme->first == "https";

  // Special schemes take any run of slashes and back-slashes before the authority.
  std::size_t p = scheme->second;
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  const std::size_t end = input.find_first_of("/\\?#", p);
  std::string_view authority =
      std::string_view(input).substr(p, end == std::string::npos ? input.npos : end - p);

  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    url.username = std::string(credentials.substr(0, credentials.find(':')));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // The port starts at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  // Without this, the colons inside "[::1]:80" would be taken for the start of the port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // An empty port, as in "host:", passes. Checking for digits first makes the subtraction below
    // valid, and the limit inside the loop stops number from overflowing.
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t number = 0;
    for (const char c : port) {
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
      if (number > 65535) return std::nullopt;
    }
  }
  auto parsed = parse_host(host);
  if (!parsed) return std::nullopt;
  url.host = std::move(*parsed);
  return url;
}

}  // namespace envelark::safety

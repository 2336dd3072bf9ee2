// ASCII-only text handling: IMAP compares atoms, codes and server words ignoring ASCII case, and
// writes its numbers in plain decimal digits.
#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace envelark::imap {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return ascii_upper(c); });
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Whether `text`, with its ASCII letters lowered, contains `lower_word` (given in lower case).
inline bool contains_lowered(std::string_view text, std::string_view lower_word) {
  return ascii_lower(text).find(lower_word) != std::string::npos;
}

// A number of plain decimal digits (no sign), or none when it is empty, holds anything else or
// doesn't fit in `Unsigned`.
template <class Unsigned>
constexpr std::optional<Unsigned> digits_value(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  Unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<Unsigned>(c - '0');
    if (value > (static_cast<Unsigned>(-1) - digit) / 10) return std::nullopt;
    value = static_cast<Unsigned>(value * 10 + digit);
  }
  return value;
}

}  // namespace envelark::imap

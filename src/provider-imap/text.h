// ASCII-only case handling: IMAP compares atoms, codes and server words ignoring ASCII case.
#pragma once
#include <algorithm>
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

}  // namespace envelark::imap

// Small UTF-8 and character-class helpers shared by the mail text functions (list headers, the
// safety library): decoding, Unicode white space, control characters, trimming, ASCII case.
//
// Pure functions with no locale and no allocation beyond their results; any thread may call them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace envelark::core {

// One decoded character and the number of bytes it took. A byte that does not start a valid,
// shortest-form UTF-8 sequence decodes as U+FFFD taking one byte, so a walk always advances.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
  bool valid = false;
};
Decoded decode_utf8(std::string_view text, std::size_t at);

void append_utf8(std::string& out, char32_t code);

bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD, so that it can travel as JSON.
std::string repair_utf8(std::string_view text);

// Text that begins with a byte-order mark, decoded by it to UTF-8 without the mark: UTF-8,
// UTF-16 little-endian (FF FE) or big-endian (FE FF). The mark says how the text is written
// whatever its label claims, as browsers read it; a sequence that doesn't decode (an unpaired
// surrogate, a last odd byte) becomes U+FFFD. None without a mark.
std::optional<std::string> decode_by_byte_order_mark(std::string_view bytes);

// The Unicode White_Space property (25 characters, among them U+0085 and U+00A0).
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The characters that end a line or move along it: tab, line feed, vertical tab, form feed,
// carriage return, U+0085, U+2028 and U+2029.
constexpr bool is_line_break_or_tab(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A header text fit to stand on one line: each line break or tab becomes one space (CR LF
// together one), every other control character goes. Decoded subjects, display names and
// attachment names can hold any character, and a break carried into a stored one would reach
// whatever is built from it, a reply's header fields among them.
std::string without_control_characters(std::string_view text);

// Alphabetic, or a number of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Full Unicode lower-casing (root locale); invalid UTF-8 becomes U+FFFD.
std::string lower_case(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// Whether any character of the text passes the test.
template <typename Test>
bool any_character(std::string_view text, Test&& test) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (test(d.code)) return true;
    i += d.length;
  }
  return false;
}

inline bool has_white_space(std::string_view text) {
  return any_character(text, [](char32_t c) { return is_white_space(c); });
}

// Every occurrence of `from` (not empty) replaced, left to right, without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string ascii_lower(std::string_view text);
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ascii_upper(std::string_view text);
bool starts_with_ascii_caseless(std::string_view text, std::string_view prefix);

// The pieces of the text between runs of Unicode white space, empty pieces left out.
template <typename Each>
void for_each_word(std::string_view text, Each&& each) {
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (is_white_space(d.code)) {
      if (start != std::string_view::npos) each(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) each(text.substr(start));
}

// The words of the text joined by single spaces: no white space at either end.
std::string collapse_white_space(std::string_view text);

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t limit);

}  // namespace envelark::core

// Parsing the search box's text.
#include "mail-store/search.h"

#include <cstdint>
#include <vector>

namespace envelark::store {

namespace {

// The Unicode White_Space code points.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point at `text[i]` and its length in bytes; a byte that starts no well-formed
// sequence counts as one byte that is not white space.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {c, 1};
  // Bytes 0x80 to 0xC1 get length 0: they are either continuation bytes or leads that could only
  // begin an overlong form of an ASCII character.
  std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  // This bound has to hold before the loop below reads `text[i + k]`; a sequence cut off by the
  // end of the text therefore counts byte by byte.
  if (length == 0 || i + length > text.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte. For E3 80 80 it leaves 3, and two shifts by
  // six bits make 0x3000, the ideographic space.
  std::uint32_t cp = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    // Reporting length 1 makes the caller resume at the very next byte, so a space right after a
    // broken lead still separates words.
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, length};
}

// The returned views point into `text`, so they are valid only while its buffer lives. `start` is
// `npos` between words and otherwise the offset of the current word's first byte.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = decode(text, i);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The bytes of multi-byte UTF-8 characters all lie above 0x7F, so they pass unchanged and the
  // length stays the same.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string phrase(std::string_view text) { return "\"" + double_quotes(text) + "\""; }

}  // namespace

std::string double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

SearchQuery parse_search_query(std::string_view text) {
  SearchQuery query;
  std::vector<std::string> terms;
  for (std::string_view word : split_words(text)) {
    // The lowered copy serves only to recognise the forms; terms are cut from `word`, so
    // "From:Ann" searches for "Ann" as typed.
    std::string lower = ascii_lower(word);
    if (lower == "is:unread") {
      query.unread_only = true;
    } else if (lower == "has:attachment") {
      query.has_attachment = true;
    } else if (lower.starts_with("from:")) {
      // "from:" is 5 bytes long, so a bare "from:" adds no term rather than an empty phrase.
      if (word.size() > 5) terms.push_back("people : " + phrase(word.substr(5)) + "*");
    } else {
      terms.push_back(phrase(word));
    }
  }
  // A sender term already ends in its mark and must not get a second one. A typed star sits inside
  // the quotes, so `foo*` is the term `"foo*"`, ends in a quote, and becomes `"foo*"*`.
  if (!terms.empty() && !terms.back().ends_with('*')) terms.back() += '*';
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // FTS5 reads terms with only a space between them as an implicit AND.
    if (i) query.match += ' ';
    query.match += terms[i];
  }
  return query;
}

}  // namespace envelark::store

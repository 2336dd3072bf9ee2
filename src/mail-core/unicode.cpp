// UTF-8 decoding and the character classes of the mail text functions.
#include "mail-core/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace envelark::core {

// `at` must be less than text.size(), since the lead byte is read unchecked. Each failure returns
// length 1, so the bytes after a bad lead are then looked at on their own.
Decoded decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  // C0 and C1 could only start overlong forms, and leads above F4 only codes beyond U+10FFFF, so
  // none of the branches takes them.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (at + length > text.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  // `least` catches overlong forms the lead byte lets through: E0 80 AF gives 0x2F, below the
  // 0x800 that three bytes must reach.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {code, length, true};
}

// The code isn't checked, so callers must replace surrogates and values above U+10FFFF first.
// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    // The CR of a CR LF adds nothing and leaves the space to the LF, so "a\r\nb" becomes "a b".
    // After the last byte, substr yields an empty view, not an error.
    const bool crlf = d.code == U'\r' && text.substr(i + 1, 1) == "\n";
    if (is_line_break_or_tab(d.code)) {
      if (!crlf) out.push_back(' ');
    } else if (!is_control(d.code)) {
      // The source bytes are copied, not the decoded code, so an invalid byte, which decodes as
      // U+FFFD, passes through unchanged.
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::optional<std::string> decode_by_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return repair_utf8(bytes.substr(3));
  const bool little = bytes.starts_with("\xFF\xFE");
  if (!little && !bytes.starts_with("\xFE\xFF")) return std::nullopt;
  std::string out;
  // A two-byte unit becomes at most three UTF-8 bytes, hence the factor of 3 / 2.
  out.reserve(bytes.size() * 3 / 2);
  const auto unit = [&](std::size_t at) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return little ? first | (second << 8) : (first << 8) | second;
  };
  std::size_t at = 2;
  for (; at + 1 < bytes.size(); at += 2) {
    const char32_t code = unit(at);
    // A high surrogate counts only if a whole low one follows. D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = U+1F600.
    if (code >= 0xD800 && code <= 0xDBFF && at + 3 < bytes.size()) {
      const char32_t low = unit(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half; the loop's own step skips the high one.
        at += 2;
        continue;
      }
    }
    // A lone surrogate uses up only its own unit, so the unit after it is still decoded for
    // itself.
    append_utf8(out, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
  }
  if (at < bytes.size()) append_utf8(out, 0xFFFD);
  return out;
}

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // A replaced byte grows from one to three, so the spare 16 bytes cover eight replacements before
  // the string may reallocate.
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += d.length;
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The root locale keeps the result the same on every machine. The length can change, as U+0130
// becomes "i" and a combining dot, so byte offsets into the input don't carry over. The input's
// size must fit in int32_t.
std::string lower_case(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

// The result is a view into `text` and must not outlive its bytes. If all is white space, the
// first loop reaches the end and the second never runs.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_utf8(text, start);
    if (!is_white_space(d.code)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t back = end - 1;
    while (back > start && end - back < 4 &&
           (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
      --back;
    const Decoded d = decode_utf8(text, back);
    // The character must end exactly at `end`. For "x\xA0" the step back lands on "x", whose
    // length 1 stops short of 2, so the stray byte stays.
    if (back + d.length != end || !is_white_space(d.code)) break;
    end = back;
  }
  return text.substr(start, end - start);
}

// An empty `from` would match at the same place forever. Searching goes on in the source after
// each match, so a `to` that contains `from` is not replaced again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0;;) {
    const std::size_t at = text.find(from, i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    out.append(text.substr(i, at - i)).append(to);
    i = at + from.size();
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays intact.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool starts_with_ascii_caseless(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_word(text, [&](std::string_view word) {
    // Words are never empty, so `out` is empty only before the first one.
    if (!out.empty()) out += ' ';
    out += word;
  });
  return out;
}

std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte left out; if it continues a character, the cut moves back to that
  // character's start. "ab€" with limit 4 goes from 4 to 2 and gives "ab".
  std::size_t cut = limit;
  // A continuation byte (10xxxxxx) never starts a character; at most three precede a start.
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

}  // namespace envelark::core

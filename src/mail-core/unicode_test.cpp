// Tests of the UTF-8 decoder and the white-space trimming the text functions build on.
#include "mail-core/unicode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace envelark::core {
namespace {

TEST(DecodeUtf8, RefusesMalformedSequencesOneByteAtATime) {
  struct Case {
    std::string_view bytes;
    char32_t code;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong slash
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong slash
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const Decoded d = decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.code, c.code) << c.bytes;
    EXPECT_EQ(d.length, c.length) << c.bytes;
    EXPECT_EQ(d.valid, c.valid) << c.bytes;
  }
  EXPECT_EQ(repair_utf8("a\xFF"
                        "b\xE2\x82"),
            "a\uFFFD"
            "b\uFFFD\uFFFD");
}

TEST(DecodeByByteOrderMark, TheMarkSaysHowTheTextIsWritten) {
  using namespace std::string_literals;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<p>no mark</p>", std::nullopt},
      {"", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xEF\xBB\xBF<p>\xC3\xA9</p>", "<p>\u00E9</p>"},
      {"\xFF\xFE<\0p\0>\0\xE9\0"s, "<p>\u00E9"},
      {"\xFE\xFF\0<\0p\0>\0\xE9"s, "<p>\u00E9"},
      {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\U0001F600"},  // a surrogate pair
      {"\xFF\xFE\x3D\xD8<\0"s, "\uFFFD<"},          // a lone high surrogate
      {"\xFF\xFE\x00\xDE"
       "a"s,
       "\uFFFD\uFFFD"},  // a lone low one, then an odd byte
      {"\xFE\xFF", ""},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(decode_by_byte_order_mark(bytes), text) << bytes;
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\u00A0\u3000x y\u2029\u0085\n"), "x y");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not white
  EXPECT_EQ(trim_white_space("\u00A0\u00A0"), "");
  EXPECT_EQ(trim_white_space("x\xA0"),
            "x\xA0");  // a stray continuation byte is not a no-break space
}

TEST(ForEachWord, SplitsAtRunsOfWhiteSpace) {
  std::vector<std::string_view> words;
  for_each_word("  one\u00A0two \u3000 three ", [&](std::string_view w) { words.push_back(w); });
  EXPECT_EQ(words, (std::vector<std::string_view>{"one", "two", "three"}));
}

TEST(CutAtCharacter, NeverSplitsACharacter) {
  EXPECT_EQ(cut_at_character("ab€", 4), "ab");  // € is three bytes
  EXPECT_EQ(cut_at_character("ab€", 5), "ab€");
  EXPECT_EQ(cut_at_character("abc", 2), "ab");
}

}  // namespace
}  // namespace envelark::core

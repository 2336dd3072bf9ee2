// Tests of quoted-text cutting and word-boundary shortening.
#include "mail-ai/text.h"

#include <gtest/gtest.h>

namespace envelark::ai {
namespace {

TEST(CutQuotedText, KeepsOnlyTheSendersWords) {
  struct Case {
    const char* name;
    std::string_view body;
    std::string_view want;
  };
  const Case cases[] = {
      {"white space tidied", "\n\n  Hello   there  \n\n\n\nSecond\tline \n\n",
       "Hello there\n\nSecond line"},
      {"reply header ends it", "Thanks!\n\nOn Tue, 3 May, Ann wrote:\n> earlier\n> more",
       "Thanks!"},
      {"On without wrote stays", "On Monday we meet.\nBye", "On Monday we meet.\nBye"},
      {"early from line stays", "a\nFrom: Ann\nb", "a\nFrom: Ann\nb"},
      {"from block after three lines and a blank", "a\nb\n\nFROM: Ann\nold", "a\nb"},
      {"from line without blank before stays", "a\nb\nc\nfrom: Ann", "a\nb\nc\nfrom: Ann"},
      {"signature separator with space", "Hi\n-- \nAnn\n555", "Hi"},
      {"signature separator bare", "Hi\n--\nAnn", "Hi"},
      {"three hyphens stay", "Hi\n---\nAnn", "Hi\n---\nAnn"},
      {"quoted lines left out anywhere", "> top\nmine\n   > indented\nalso mine",
       "mine\nalso mine"},
      {"earlier message in capitals", "Mine\n-----ORIGINAL MESSAGE---------\nold", "Mine"},
      {"forwarded block", "See below\n---------- Forwarded message ---------\nold", "See below"},
      {"crlf lines", "one\r\ntwo\r\n\r\nOn x wrote:\r\nold", "one\ntwo"},
      {"empty body", "", ""},
      {"starts with a marker", "-- \nsig", ""},
      {"unicode white space squeezed", "a\u00A0\u00A0b\u3000", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_quoted_text(c.body), c.want) << c.name;
}

TEST(ShortenAtWord, CutsAtAWordBoundaryWithinTheBudget) {
  struct Case {
    std::string_view text;
    std::size_t budget;
    std::string_view want;
  };
  const Case cases[] = {
      {"0123456789", 10, "0123456789"},
      {"0123456789", 20, "0123456789"},
      {"abcdefghijklmnop", 5, "abcde"},                    // one long word: the plain prefix
      {"ab cdefghijklmnop", 10, "ab cdefghi"},             // the only space is in the first half
      {"hello wonderful world", 14, "hello wonderfu"},     // the space is in the first half
      {"hello wonderful world", 18, "hello wonderful"},    // space at 15 > 9
      {"abcd\xC3\xA9\xC3\xA9", 5, "abcd"},                 // the cut moves off half a character
      {"one two  three", 12, "one two "},                  // all but the last space stay
      {"word\u00A0word\u00A0word", 13, "word\u00A0word"},  // no-break space is white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shorten_at_word(c.text, c.budget), c.want) << c.text << " / " << c.budget;
  }
}

}  // namespace
}  // namespace envelark::ai

// Tests of the search text parser.
#include "mail-store/search.h"

#include <gtest/gtest.h>

namespace envelark::store {
namespace {

// The rows cover near misses of the filters ("is:unread," stays a phrase), white space beyond
// ASCII, quotes and operators in the input, and a byte that is not UTF-8. U+200B is not in the
// White_Space set, so it stays inside its word.
TEST(ParseSearchQuery, Table) {
  struct Case {
    std::string_view input;
    SearchQuery query;
  } cases[] = {
      {"", {"", false, false}},
      {" \t\n ", {"", false, false}},
      {"is:unread", {"", true, false}},
      {"IS:Unread Has:Attachment", {"", true, true}},
      {"is:unread,", {R"("is:unread,"*)", false, false}},
      {"has:attachments", {R"("has:attachments"*)", false, false}},
      {"from:", {"", false, false}},
      {"From:Ann", {R"(people : "Ann"*)", false, false}},
      {"invoice from:ann", {R"("invoice" people : "ann"*)", false, false}},
      {"from:ann invoice", {R"(people : "ann"* "invoice"*)", false, false}},
      {R"(say "hi")", {R"("say" """hi"""*)", false, false}},
      {"foo*", {R"("foo*"*)", false, false}},
      {"a\u00A0b", {R"("a" "b"*)", false, false}},
      {"a\u3000b", {R"("a" "b"*)", false, false}},
      {"a\u2028b\u0085c", {R"("a" "b" "c"*)", false, false}},
      {"a\u200Bb", {"\"a\u200Bb\"*", false, false}},
      {"has:attachment report is:unread", {R"("report"*)", true, true}},
      {"  two   words  ", {R"("two" "words"*)", false, false}},
      {"ıs:unread", {"\"ıs:unread\"*", false, false}},  // a dotless i is no ASCII letter
      {"OR NOT (x)", {R"q("OR" "NOT" "(x)"*)q", false, false}},
      {"from:a\"b", {R"(people : "a""b"*)", false, false}},
      {"\xff", {"\"\xff\"*", false, false}},
  };
  // The defaulted `==` compares the expression and both flags together. EXPECT lets the remaining
  // rows run after a mismatch, and the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(parse_search_query(c.input), c.query) << c.input;
}

TEST(DoubleQuotes, DoublesOnlyQuotes) {
  // Each quote is doubled on its own, even beside another: three quotes in the input give six in
  // the output.
  EXPECT_EQ(double_quotes(R"(a"b""é)"), R"(a""b""""é)");
  EXPECT_EQ(double_quotes(""), "");
}

}  // namespace
}  // namespace envelark::store

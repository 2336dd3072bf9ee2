/*
 * Checks the JSON layer from both sides: parse() turning text into a tree that find() then
 * searches, and quote() turning bytes into JSON strings. The parsing tests cover the order of
 * members, the type each number gets, and the two separate ways a text can be refused. The
 * escaping test feeds each result back to parse(), so the two halves are checked against each
 * other.
 */
#include "mail-core/json.h"

#include <gtest/gtest.h>

namespace envelark::core::json {
namespace {

TEST(JsonParse, KeepsMembersInOrderWithRepeats) {
  auto root =
      parse(R"({"b":1,"a":-2,"b":[true,null,1.5,18446744073709551615,18446744073709551616]})", 8);
  ASSERT_TRUE(root);
  const Value::Object& members = *root->object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "b");
  EXPECT_EQ(members[1].name, "a");
  EXPECT_EQ(std::get<std::int64_t>(members[1].value.value), -2);
  EXPECT_EQ(std::get<std::uint64_t>(members[0].value.value), 1u);
  const Value::Array& items = *members[2].value.array();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(*items[0].boolean());
  EXPECT_TRUE(items[1].is_null());
  EXPECT_EQ(std::get<double>(items[2].value), 1.5);
  EXPECT_EQ(std::get<std::uint64_t>(items[3].value), 18446744073709551615u);
  // One more than the largest unsigned 64-bit value just before it, so this is the first integer
  // to become a double.
  EXPECT_TRUE(std::holds_alternative<double>(items[4].value));  // past 64 bits

  Lookup b = find(*root, "b");
  ASSERT_TRUE(b.value);
  EXPECT_TRUE(b.repeated);
  EXPECT_EQ(b.value, &members[0].value);  // the first occurrence
  EXPECT_FALSE(find(*root, "a").repeated);
  EXPECT_FALSE(find(*root, "c").value);
  EXPECT_FALSE(find(items[0], "b").value);  // not an object
}

// Exactly as many arrays as the limit are accepted; the object around them adds one level, so with
// a limit of 1 even {"a":[]} is too deep.
TEST(JsonParse, DepthLimitIsTheCallersAndReportedApartFromSyntax) {
  for (std::size_t limit : {1u, 64u, 128u}) {
    std::string open(limit, '['), close(limit, ']');
    EXPECT_TRUE(parse(open + close, limit)) << limit;
    auto deeper = parse("{\"a\":" + open + close + "}", limit);
    ASSERT_FALSE(deeper) << limit;
    EXPECT_TRUE(deeper.error().too_deep) << limit;
  }
  struct Case {
    std::string_view text;
    // Counts the bytes read including the offending one: in "[1,]" the stray "]" is byte 4, and
    // for the empty text the end of input itself counts as 1.
    std::size_t position;
  } bad[] = {{"", 1}, {"[1,]", 4}, {"[1] x", 5}, {"[1][2]", 4}, {"{\"a\" 1}", 6}};
  for (const Case& c : bad) {
    auto result = parse(c.text, 64);
    ASSERT_FALSE(result) << c.text;
    EXPECT_FALSE(result.error().too_deep) << c.text;
    EXPECT_NE(result.error().message.find("syntax error"), std::string::npos) << c.text;
    EXPECT_EQ(result.error().position, c.position) << c.text;
  }
}

TEST(JsonEscape, WritesValidJsonForAnyBytes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // each stray byte on its own: a cut sequence, a surrogate, an overlong form
      {"a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in), c.out);
    // A string opens no container, so a depth limit of 1 is ample.
    auto back = parse(quote(c.in), 1);
    ASSERT_TRUE(back) << c.out;
  }
}

}  // namespace
}  // namespace envelark::core::json

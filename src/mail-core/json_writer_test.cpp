/*
 * Runs the streaming writer through small documents and compares the text it produces character by
 * character. Most cases sit in one table, each with a function that drives a fresh writer over an
 * empty string. Every result is also parsed, which catches an expected text that is itself not
 * valid JSON. A separate test covers a writer that starts after text already in the string.
 */
#include "mail-core/json_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "mail-core/json.h"

namespace envelark::core::json {
namespace {

TEST(JsonWriter, WritesCompactTextWithCommasOnlyBetweenItems) {
  // The string-list case captures these two by reference, so they must outlive the loop that runs
  // the table.
  const std::vector<std::string> two = {"a", "b\"c"}, none;
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    std::string_view expected;
  } cases[] = {
      {"empty object", [](Writer& w) { w.begin_object().end_object(); }, "{}"},
      {"empty array", [](Writer& w) { w.begin_array().end_array(); }, "[]"},
      {"empty inside",
       [](Writer& w) {
         // The empty object is followed by a comma because it ends in "}", while the first item
         // after "[" gets none.
         w.begin_array().begin_object().end_object().begin_array().end_array().end_array();
       },
       "[{},[]]"},
      {"members",
       [](Writer& w) {
         w.begin_object().i64("a", -1).u64("b", 2).boolean("c", false).null("d").end_object();
       },
       R"({"a":-1,"b":2,"c":false,"d":null})"},
      {"number edges",
       [](Writer& w) {
         // The two extremes of the 64-bit types are the longest numbers the writer can meet, at 20
         // characters each.
         w.begin_array()
             .i64(std::numeric_limits<std::int64_t>::min())
             .u64(std::numeric_limits<std::uint64_t>::max())
             .i64(0)
             .end_array();
       },
       "[-9223372036854775808,18446744073709551615,0]"},
      {"nesting",
       [](Writer& w) {
         // The array "x" stays open across the statements: the writer keeps its state between
         // calls, so a chain may be split anywhere.
         w.begin_object().begin_array("x").begin_object().string("k", "v").end_object();
         // The first end_array() closes [1] and the second closes "x", so "y" is again a member of
         // the outer object.
         w.begin_array().i64(1).end_array().end_array().begin_object("y").end_object();
         w.boolean("z", true).end_object();
       },
       R"({"x":[{"k":"v"},[1]],"y":{},"z":true})"},
      {"escaping in keys and values",
       [](Writer& w) { w.begin_object().string("q\"", "line\nbreak\\\x01").end_object(); },
       R"({"q\"":"line\nbreak\\\u0001"})"},
      {"bad UTF-8 becomes U+FFFD", [](Writer& w) { w.string("a\xff"); }, "\"a\xef\xbf\xbd\""},
      {"string lists",
       [&](Writer& w) {
         w.begin_object().string_list("two", two).string_list("none", none).end_object();
       },
       R"({"two":["a","b\"c"],"none":[]})"},
      {"integer lists",
       [](Writer& w) {
         const std::int64_t some[] = {-1, 0, 7};
         // The empty braces become an empty span, and the result is [] and not null.
         w.begin_object().i64_list("some", some).i64_list("none", {}).end_object();
       },
       R"({"some":[-1,0,7],"none":[]})"},
      {"optionals null by default",
       [](Writer& w) {
         w.begin_object().optional_string("s", std::nullopt).optional_i64("i", std::nullopt);
         w.optional_boolean("b", std::nullopt).optional_string("t", "x").end_object();
       },
       R"({"s":null,"i":null,"b":null,"t":"x"})"},
      {"optionals left out",
       [](Writer& w) {
         w.begin_object().optional_string("s", std::nullopt, Absent::omit);
         // The omitted "s" left the text ending in "{", so "i" comes without a comma. The omitted
         // "j" likewise leaves no trace before "b".
         w.optional_i64("i", 7, Absent::omit).optional_i64("j", std::nullopt, Absent::omit);
         // An optional that holds false has a value, so it is written; only an empty one is left
         // out.
         w.optional_boolean("b", false, Absent::omit).end_object();
       },
       R"({"i":7,"b":false})"},
      {"all left out",
       [](Writer& w) {
         w.begin_object().optional_string("s", std::nullopt, Absent::omit).end_object();
       },
       "{}"},
      {"optional values in an array",
       [](Writer& w) {
         // Without a name there is no member to leave out, so a missing value in an array is
         // written as null and keeps its place.
         w.begin_array().optional_string(std::nullopt).optional_string("a").end_array();
       },
       R"([null,"a"])"},
      {"raw pieces get commas like any value",
       [](Writer& w) { w.begin_array().raw(R"({"a":[1]})").raw("2").end_array(); },
       R"([{"a":[1]},2])"},
      {"raw member",
       [](Writer& w) { w.begin_object().raw("a", "[]").raw("b", "\"x\"").end_object(); },
       R"({"a":[],"b":"x"})"},
      {"array from items",
       [](Writer& w) {
         const int items[] = {3, 4};
         // The callback receives the same writer, so the objects it writes get their commas from
         // the array around them.
         w.begin_object()
             .array("n", items, [](Writer& w, int n) { w.begin_object().i64("v", n).end_object(); })
             .end_object();
       },
       R"({"n":[{"v":3},{"v":4}]})"},
      {"top-level scalars", [](Writer& w) { w.string("x"); }, R"("x")"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer writer(out);
    c.write(writer);
    EXPECT_EQ(out, c.expected) << c.name;
    // The deepest case nests three levels, so a limit of 8 does not interfere.
    EXPECT_TRUE(parse(out, 8)) << c.name;
  }
}

// The writer continues a text the caller started: nothing is added before its first value.
TEST(JsonWriter, AppendsAfterTextAlreadyThere) {
  std::string out = "emit(\"x\",";
  // The temporary writer only refers to the string, so the text remains when it is gone. The
  // string already ends in a comma, and at depth 0 the writer adds no second one.
  Writer(out).begin_object().string("a", "b").end_object();
  out += ")";
  EXPECT_EQ(out, R"(emit("x",{"a":"b"}))");
}

}  // namespace
}  // namespace envelark::core::json

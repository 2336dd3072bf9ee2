// Tests of the worker's request and reply lines: what is read, what is refused and in which
// words, and how replies are written and read back.
#include "mail-ai/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace envelark::ai {
namespace {

// Fixes the exact wire text both ways: what parse_request accepts and how it words refusals, what
// encode_request and encode_reply write, and what parse_reply reads back or drops. Expected
// strings are compared whole in almost every case, so a changed word, column number, member order
// or escape fails here. The tests share no state apart from this constant line and can run in any
// order.
constexpr std::string_view kGenerate =
    R"({"op":"generate","id":3,"model":"/m.gguf","prompt":[{"text":"Hi","trusted":false}],)"
    R"("max_tokens":4,"temperature":0.5,"threads":2})";

// Members are matched by name, so "op" may come after "id". Members that the chosen kind has no
// use for are passed over, whatever their type.
TEST(ParseRequest, ReadsEveryKind) {
  EXPECT_EQ(parse_request(R"({"op":"load","id":7,"model":"/a/b.gguf"})"),
            Request(LoadRequest{7, "/a/b.gguf"}));
  // A cancel takes only its id, so the "prompt" array holding a number, which a generate request
  // would refuse, does no harm here.
  EXPECT_EQ(parse_request(R"({"id":9,"op":"cancel","model":"x","prompt":[1]})"),
            Request(CancelRequest{9}));
  // An empty list of texts and a negative thread count are both well formed, because threads is
  // read as a signed 32-bit number and no range is imposed on it here.
  EXPECT_EQ(parse_request(R"({"op":"embed","id":1,"model":"m","texts":[],"threads":-1})"),
            Request(EmbedRequest{1, "m", {}, -1}));
  EXPECT_EQ(parse_request(kGenerate),
            Request(GenerateRequest{3, "/m.gguf", {{"Hi", false}}, 4, std::nullopt, 0.5f, 2}));
  // A generate request has no "texts" member, so giving it twice, with two types, is not a
  // duplicate error. The integer 1 is accepted as a temperature of 1.0, although the reverse, 1.0
  // for an integer id, is refused.
  const auto with_grammar = parse_request(
      R"({"op":"generate","id":3,"model":"m","prompt":[],"max_tokens":0,"grammar":"root ::= \"a\"",)"
      R"("temperature":1,"threads":1,"texts":["skipped"],"texts":1})");
  ASSERT_TRUE(with_grammar.has_value()) << with_grammar.error();
  const auto& generate = std::get<GenerateRequest>(*with_grammar);
  EXPECT_EQ(generate.grammar, "root ::= \"a\"");
  EXPECT_EQ(generate.temperature, 1.0f);
  // Lines framed with a carriage return read the same once it is dropped; white space may follow.
  EXPECT_TRUE(parse_request(R"({"op":"cancel","id":1} )"
                            "\t\r")
                  .has_value());
}

// Two families of message are fixed here. Trouble with the JSON itself or with "op" carries a
// position, while trouble in the other members, looked at once the kind is known, carries none.
// Columns count from 1: the unknown "Load" is reported at column 20, the closing brace, so the
// whole object is read before the kind is judged. Number cases sit one past each limit: 4294967296
// for u32, 2147483648 for i32, and 18446744073709551616 for u64, which is reported as a floating
// point value.
TEST(ParseRequest, RefusesInTheWorkersWords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "missing field `op` at line 1 column 2"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {R"({"op":"Load","id":1})",
       "unknown variant `Load`, expected one of `embed`, `generate`, `cancel`, `load` at line 1 "
       "column 20"},
      {R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 8"},
      {R"({"op":"cancel","op":"cancel","id":1})", "duplicate field `op` at line 1 column 36"},
      {R"({"op":"load","id":1})", "missing field `model`"},
      {R"({"op":"load","id":1,"id":2,"model":"m"})", "duplicate field `id`"},
      {R"({"op":"load","id":-1,"model":"m"})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"load","id":1.0,"model":"m"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"op":"load","id":1e3,"model":"m"})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"op":"load","id":18446744073709551616,"model":"m"})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"op":"load","id":1,"model":5})", "invalid type: integer `5`, expected path string"},
      {R"({"op":"cancel","id":1}{"op":"cancel","id":2})",
       "trailing characters at line 1 column 23"},
      {R"({"op":"generate","id":1,"model":"m","prompt":[],"max_tokens":4294967296,"temperature":1,"threads":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"generate","id":1,"model":"m","prompt":[],"max_tokens":1,"grammar":5,"temperature":1,"threads":1})",
       "invalid type: integer `5`, expected a string"},
      {R"({"op":"generate","id":1,"model":"m","prompt":[],"max_tokens":1,"temperature":null,"threads":1})",
       "invalid type: null, expected f32"},
      {R"({"op":"generate","id":1,"model":"m","prompt":[{"text":"a","trusted":1}],"max_tokens":1,"temperature":1,"threads":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"generate","id":1,"model":"m","prompt":[{"text":"a","trusted":"true"}],"max_tokens":1,"temperature":1,"threads":1})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"op":"generate","id":1,"model":"m","prompt":["a"],"max_tokens":1,"temperature":1,"threads":1})",
       "invalid type: string \"a\", expected struct Segment"},
      {R"({"op":"generate","id":1,"model":"m","prompt":{},"max_tokens":1,"temperature":1,"threads":1})",
       "invalid type: map, expected a sequence"},
      {R"({"op":"embed","id":1,"model":"m","texts":[],"threads":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"op":"load","model":"m","id":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [line, want] : cases) {
    // The ASSERT has to come before error() is read, since calling error() on a result that holds
    // a request is undefined. It also ends the test at the first line that is wrongly accepted.
    const auto read = parse_request(line);
    ASSERT_FALSE(read.has_value()) << line;
    EXPECT_EQ(read.error(), want) << line;
  }
}

// The outer object counts as a level and so do arrays inside a skipped member: 1 + 126 = 127
// levels are read, 1 + 127 = 128 are refused.
TEST(ParseRequest, LimitsNesting) {
  const std::string deep =
      R"({"op":"cancel","id":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_request(deep).has_value());
  const std::string deeper =
      R"({"op":"cancel","id":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const auto read = parse_request(deeper);
  ASSERT_FALSE(read.has_value());
  // Only the start of the message is compared, so the exact column is left open.
  EXPECT_TRUE(read.error().starts_with("recursion limit exceeded at line 1 column "))
      << read.error();
  EXPECT_FALSE(parse_request(R"({"op":)").has_value());
}

TEST(EncodeRequest, WritesMembersInOrderAndReadsBack) {
  // The second piece mixes a non-ASCII letter, which is written as it is, with a line feed and
  // quotes, which must be escaped. An unescaped line feed would split the request into two lines.
  GenerateRequest generate{5,   "/d/m.gguf",  {{"<|im_start|>", true}, {"caf\u00e9\n\"x\"", false}},
                           320, std::nullopt, 0.1f,
                           4};
  const auto line = encode_request(generate);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "{\"op\":\"generate\",\"id\":5,\"model\":\"/d/"
            "m.gguf\",\"prompt\":[{\"text\":\"<|im_start|>\","
            "\"trusted\":true},{\"text\":\"caf\u00e9\\n\\\"x\\\"\",\"trusted\":false}],\"max_"
            "tokens\":320,"
            "\"grammar\":null,\"temperature\":0.1,\"threads\":4}\n");
  // The final line feed is cut off because parse_request takes a line without it. Reading back
  // also shows that a null grammar means no grammar, and that 0.1 gives the same float again.
  EXPECT_EQ(parse_request(std::string_view(*line).substr(0, line->size() - 1)), Request(generate));

  // JSON has no way to write NaN, so it becomes null. The encoder still succeeds, and it is the
  // reader that refuses the request, because temperature must be a number.
  generate.temperature = std::numeric_limits<float>::quiet_NaN();
  const auto not_finite = encode_request(generate);
  ASSERT_TRUE(not_finite.has_value());
  EXPECT_NE(not_finite->find("\"temperature\":null"), std::string::npos);
  EXPECT_FALSE(parse_request(*not_finite).has_value());

  EXPECT_EQ(encode_request(LoadRequest{1, "/bad\xFF.gguf"}),
            std::unexpected<std::string>("path contains invalid UTF-8 characters"));
  EXPECT_EQ(encode_request(EmbedRequest{2, "m", {"a", ""}, 3}),
            "{\"op\":\"embed\",\"id\":2,\"model\":\"m\",\"texts\":[\"a\",\"\"],\"threads\":3}\n");
}

TEST(EncodeReply, WritesEachVariantCompactly) {
  const std::pair<Reply, std::string_view> cases[] = {
      {ReadyReply{}, R"({"event":"ready","gpu":null,"gpus":[]})"},
      {ReadyReply{"Card", {"Card", ""}}, R"({"event":"ready","gpu":"Card","gpus":["Card",""]})"},
      {LoadedReply{7}, R"({"event":"loaded","id":7})"},
      {DoneReply{3, "Hi", 12, false},
       R"({"event":"done","id":3,"text":"Hi","tokens":12,"cancelled":false})"},
      {PieceReply{4, "a\n\"b\"\x01\u00e9/"},
       "{\"event\":\"piece\",\"id\":4,\"text\":\"a\\n\\\"b\\\"\\u0001\u00e9/\"}"},
      {FailedReply{0, "unreadable request: x"},
       R"({"event":"failed","id":0,"reason":"unreadable request: x"})"},
      {VectorsReply{9, {}}, R"({"event":"vectors","id":9,"vectors":[]})"},
      {VectorsReply{9, {{}, {0.5f, 1.0f}}},
       R"({"event":"vectors","id":9,"vectors":[[],[0.5,1.0]]})"},
      {VectorsReply{1, {{std::numeric_limits<float>::infinity()}}},
       R"({"event":"vectors","id":1,"vectors":[[null]]})"},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(encode_reply(reply), want);
}

// The switch to exponents is fixed from both sides: 1e12 is written in full and 1e13 is not, 1e-6
// is written in full and 1e-7 is not. Whole numbers keep ".0", and negative zero keeps its sign.
TEST(FormatFloat, WritesTheShortestFormThatReadsBack) {
  const std::pair<float, std::string_view> cases[] = {
      {0.5f, "0.5"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {1.2e-7f, "1.2e-7"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {1e13f, "1e+13"},
      {1e12f, "1000000000000.0"},
      {12.5f, "12.5"},
      {0.000123f, "0.000123"},
      {-3.25f, "-3.25"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {1e-6f, "0.000001"},
      {123456.7f, "123456.7"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(format_float(value), want) << want;
}

TEST(ParseReply, ReadsWhatTheWorkerWritesAndSkipsTheRest) {
  const Reply replies[] = {ReadyReply{"g", {"g"}}, LoadedReply{2},
                           PieceReply{3, "x\ny"},  DoneReply{4, "t", 5, true},
                           FailedReply{6, "r"},    VectorsReply{7, {{0.25f, -1.0f}, {}}}};
  // One reply of each of the six kinds goes through both functions, including an empty vector and
  // text with a line feed, so a change to one side alone shows up here.
  for (const Reply& reply : replies) EXPECT_EQ(parse_reply(encode_reply(reply)), reply);
  // Both members of a ready reply may be missing and then take their defaults, whereas a loaded
  // reply without its id is unreadable.
  EXPECT_EQ(parse_reply(R"({"event":"ready"})"), Reply(ReadyReply{}));
  EXPECT_EQ(parse_reply(R"({"id":2,"extra":[1],"event":"loaded"} )"), Reply(LoadedReply{2}));
  // These are refused for, in order: no id, a repeated id, wrong letter case, no event, null
  // inside a vector, a count one past the 32-bit limit, text after the object, and an array
  // instead of an object. The null case means a vector holding infinity, which encode_reply writes
  // as null, does not read back.
  const std::string_view unreadable[] = {
      R"({"event":"loaded"})",
      R"({"event":"loaded","id":1,"id":2})",
      R"({"event":"Loaded","id":1})",
      R"({"id":1})",
      R"({"event":"vectors","id":1,"vectors":[[null]]})",
      R"({"event":"done","id":1,"text":"","tokens":4294967296,"cancelled":false})",
      R"({"event":"loaded","id":1} x)",
      R"(["loaded",1])",
  };
  for (std::string_view line : unreadable) EXPECT_EQ(parse_reply(line), std::nullopt) << line;
}

}  // namespace
}  // namespace envelark::ai

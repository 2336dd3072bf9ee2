// The position JSON: its exact written form and the strict reader.
#include "provider-imap/position.h"

#include <gtest/gtest.h>

namespace envelark::imap {
namespace {

// Checks the position JSON from both ends: the exact text the writer produces, and what the reader
// accepts or turns down. The first two tests write a position and read it back, which ties the two
// functions together. The other two give the reader hand-written text, loose but usable in one and
// unusable in the other.
TEST(PositionJson, WrittenCompactInByteOrderAndReadBack) {
  Position position;
  position.folders["INBOX"] = {7, 120, 9001, 3};
  // 5000000000 is above 4294967295, so this modseq comes back intact only if writer and reader
  // both keep 64 bits.
  position.folders["Archive"] = {1, 2, 5000000000ull, 0};
  position.folders["Say \"hi\"\n"] = {1, 1, 1, 1};
  const auto text = write_position_json(position);
  EXPECT_EQ(text,
            "{\"version\":1,\"folders\":{"
            "\"Archive\":{\"validity\":1,\"next\":2,\"modseq\":5000000000,\"exists\":0},"
            "\"INBOX\":{\"validity\":7,\"next\":120,\"modseq\":9001,\"exists\":3},"
            "\"Say \\\"hi\\\"\\n\":{\"validity\":1,\"next\":1,\"modseq\":1,\"exists\":1}}}");
  EXPECT_EQ(read_position_json(text), position);
  EXPECT_EQ(write_position_json(Position{}), "{\"version\":1,\"folders\":{}}");
  EXPECT_EQ(read_position_json("{\"version\":1,\"folders\":{}}"), Position{});
}

TEST(PositionJson, AFolderNameThatIsNotUtf8LeavesThePositionReadable) {
  // Raw bytes in the text would make the whole position unreadable, and every round would
  // start the account over; only that one folder's mark may be lost.
  Position position;
  position.folders["INBOX"] = {7, 120, 9001, 3};
  // In UTF-8 the byte 0xE9 starts a three-byte sequence, and nothing follows it here.
  position.folders["Caf\xE9"] = {1, 2, 3, 4};
  const auto back = read_position_json(write_position_json(position));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->folders.at("INBOX"), (Mark{7, 120, 9001, 3}));
  // The second entry is still there; the name it comes back under is left open.
  EXPECT_EQ(back->folders.size(), 2u);
}

TEST(PositionJson, ReaderAcceptsOrderSpacesAndUnknownMembers) {
  // A repeated folder name is accepted, unlike a repeated member such as "next" inside a mark.
  const auto position = read_position_json(
      " {\"folders\" : {\"A\": {\"exists\":4, \"x\": [1, {\"y\": null}], \"modseq\": 3,"
      "\"next\":2,\"validity\":1}, \"A\": {\"validity\":9,\"next\":9,\"modseq\":9,\"exists\":9}},"
      "\"extra\": [true, \"s\", -1.5], \"version\": 2}\r\n");
  ASSERT_TRUE(position);
  EXPECT_EQ(position->version, 2u);                          // the caller judges the version
  EXPECT_EQ(position->folders.at("A"), (Mark{9, 9, 9, 9}));  // the later entry wins
}

TEST(PositionJson, UnusableTexts) {
  const std::string_view mark = R"({"validity":1,"next":1,"modseq":1,"exists":1})";
  const auto with_mark = [&](std::string_view m) {
    return std::string(R"({"version":1,"folders":{"A":)") + std::string(m) + "}}";
  };
  // The number cases go one past the range: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
  // The last text is well-formed JSON, yet its 100 nested arrays are refused even under an unknown
  // member.
  const std::string cases[] = {
      "",
      "[]",
      "1",
      R"({"folders":{}})",
      R"({"version":1})",
      R"({"version":1,"folders":{},"folders":{}})",
      R"({"version":1,"version":1,"folders":{}})",
      R"({"version":1,"folders":[]})",
      R"({"version":1,"folders":{"A":[1,1,1,1]}})",
      R"({"version":"1","folders":{}})",
      R"({"version":4294967296,"folders":{}})",
      with_mark(R"({"validity":4294967296,"next":1,"modseq":1,"exists":1})"),
      with_mark(R"({"validity":1,"next":-1,"modseq":1,"exists":1})"),
      with_mark(R"({"validity":1,"next":1,"modseq":1.5,"exists":1})"),
      with_mark(R"({"validity":1,"next":1,"modseq":18446744073709551616,"exists":1})"),
      with_mark(R"({"validity":1,"next":1,"modseq":1})"),
      with_mark(R"({"validity":1,"next":1,"next":1,"modseq":1,"exists":1})"),
      with_mark(mark) + " x",
      with_mark(mark) + "{}",
      R"({"version":1,"folders":{},"deep":)" + std::string(100, '[') + std::string(100, ']') + "}",
  };
  for (const auto& text : cases) EXPECT_EQ(read_position_json(text), std::nullopt) << text;
  // The unchanged mark must pass, or the refusals above could come from the wrapper text instead
  // of the mark.
  EXPECT_TRUE(read_position_json(with_mark(mark)));
  // The largest 32-bit and 64-bit values are still in range.
  EXPECT_EQ(
      read_position_json(
          with_mark(R"({"validity":4294967295,"next":1,"modseq":18446744073709551615,"exists":1})"))
          ->folders.at("A")
          .modseq,
      18446744073709551615ull);
}

}  // namespace
}  // namespace envelark::imap

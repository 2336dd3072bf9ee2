// Tests of the JSON column writers and their lenient readers.
#include "mail-store/json_columns.h"

#include <gtest/gtest.h>

#include "mail-store/json.h"

namespace envelark::store {
namespace {

// The control character case is given an explicit length of 3, since a view built from the bare
// literal would end at its zero byte. Characters outside ASCII and the slash are expected to pass
// through unescaped. Each byte that cannot be decoded becomes its own replacement character: two
// for the stray bytes after "bad", three for the encoded surrogate.
TEST(JsonString, EscapesAsTheFormatSays) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"é✓😀/", "\"é✓😀/\""},
      {"bad\xff\xc3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},            // not UTF-8: replaced
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    core::json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Comparing the text is not enough on its own; the store's parser must also accept what was
    // written, including the replaced bytes.
    EXPECT_TRUE(json::parse(out)) << out;
  }
}

TEST(JsonParse, RefusesTrailingTextAndDeepNesting) {
  // White space is allowed on both sides of the value, while a second value or a stray letter
  // after it is not.
  EXPECT_TRUE(json::parse(" [1] \n\t\r"));
  EXPECT_FALSE(json::parse("[1] x"));
  EXPECT_FALSE(json::parse("[1][2]"));
  EXPECT_FALSE(json::parse(""));
  // The two sides of the depth limit: 64 nested arrays are still read, and one more is refused.
  EXPECT_TRUE(json::parse(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(json::parse(std::string(65, '[') + std::string(65, ']')));
  // A repeated key is not a parse error. The lookup only flags it, and the column readers rely on
  // that flag to refuse the record themselves.
  auto repeated = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(json::find(*repeated, "a").repeated);
}

TEST(ServersJson, RoundTripsCompactInOrder) {
  // The quote in the username checks that escaping survives the way out and back.
  MailServers servers{"imaps://in.example:993", "smtps://out.example:465", "me\"x"};
  std::string text = write_servers_json(servers);
  // The exact text is compared, so a change of key order or any added white space fails here, even
  // though the reader would accept it.
  EXPECT_EQ(
      text,
      R"({"imap":"imaps://in.example:993","smtp":"smtps://out.example:465","username":"me\"x"})");
  EXPECT_EQ(read_servers_json(text), servers);
}

TEST(ServersJson, ReadsLeniently) {
  // The result for the two texts that are accepted: one with an extra "port" member, the other
  // with its keys reversed and spaces around the object.
  const MailServers three{"i", "s", "u"};
  struct Case {
    std::optional<std::string> text;
    std::optional<MailServers> servers;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"{}", std::nullopt},
      {R"({"imap":"i","smtp":"s"})", std::nullopt},
      {R"({"imap":"i","smtp":"s","username":5})", std::nullopt},
      {R"({"imap":"i","smtp":"s","username":"u","username":"u"})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"imap":"i","smtp":"s","username":"u"} x)", std::nullopt},
      {R"(["i","s","u"])", std::nullopt},
      {R"({"imap":"i","smtp":"s","username":"u","port":993})", three},
      {R"( {"username":"u","smtp":"s","imap":"i"} )", three},
  };
  for (const auto& c : cases) EXPECT_EQ(read_servers_json(c.text), c.servers) << *c.text;
}

TEST(UnsubscribeJson, WritesOnlyPresentMethodsInOrder) {
  // A record without methods is still written as an object, not as an empty text.
  EXPECT_EQ(write_unsubscribe_json({}), "{}");
  EXPECT_EQ(write_unsubscribe_json({"https://o", "mailto:l@x", "https://w"}),
            R"({"oneClick":"https://o","mailto":"mailto:l@x","web":"https://w"})");
  EXPECT_EQ(write_unsubscribe_json({std::nullopt, std::nullopt, "https://w"}),
            R"({"web":"https://w"})");
}

TEST(UnsubscribeJson, ReadsLeniently) {
  // "{}" expects a record with no methods, while a NULL column expects no record; the two must
  // stay distinct. The "other" member holds an array to show that an unknown key is skipped
  // whatever its type.
  struct Case {
    std::optional<std::string> text;
    std::optional<Unsubscribe> record;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"{}", Unsubscribe{}},
      {R"({"web":"w","mailto":null,"other":[1]})", Unsubscribe{std::nullopt, std::nullopt, "w"}},
      {R"({"web":5})", std::nullopt},
      {R"({"web":"a","web":"b"})", std::nullopt},
      {R"(["o",null,"w"])", Unsubscribe{"o", std::nullopt, "w"}},
      {R"(["o",null])", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_unsubscribe_json(c.text), c.record) << *c.text;
}

TEST(AddressListJson, RoundTripsAndRefusesMalformedLists) {
  // The record takes the address first and the name second, the reverse of the stored pair, so a
  // swap in the writer would show in the text below.
  std::vector<MessageAddress> list{{"ann@x.example", "Ann"}, {"bob@x.example", std::nullopt}};
  std::string text = write_address_list_json(list);
  EXPECT_EQ(text, R"([["Ann","ann@x.example"],[null,"bob@x.example"]])");
  // The list comes back as Person values, which hold the name first, and null returns as a missing
  // name.
  EXPECT_EQ(read_person_list_json(text),
            (std::vector<Person>{{"Ann", "ann@x.example"}, {std::nullopt, "bob@x.example"}}));
  EXPECT_EQ(write_address_list_json({}), "[]");
  // Each text breaks one rule: no JSON at all, not an array, a pair that is too short, a name that
  // is a number, a null address, a good pair followed by a bad element, and a pair that is too
  // long.
  for (const char* bad : {"", "{}", R"([["a"]])", R"([[1,"a"]])", R"([["a",null]])",
                          R"([["n","a"],"x"])", R"([["n","a","b"]])"})
    EXPECT_TRUE(read_person_list_json(bad).empty()) << bad;
}

TEST(StringListJson, RoundTripsAndRefusesOtherForms) {
  std::vector<std::string> ids{"a@x", "b\"@y"};
  EXPECT_EQ(write_string_list_json(ids), R"(["a@x","b\"@y"])");
  EXPECT_EQ(read_string_list_json(write_string_list_json(ids)), ids);
  // The valid first element must not survive the bad second one.
  EXPECT_TRUE(read_string_list_json(R"(["a",1])").empty());
  EXPECT_TRUE(read_string_list_json("nope").empty());
}

TEST(LinkChecksJson, ReadsObjectsOrTriplesAndRefusesTheRest) {
  using Checks = std::vector<safety::LinkCheck>;
  // The single check that all three accepted spellings must give: an object in written order, an
  // object with shuffled keys and an extra member, and a triple.
  const Checks one{{"https://a.example/x", "bank.example", "a.example"}};
  struct Case {
    std::string_view text;
    Checks checks;
  } cases[] = {
      {R"([{"url":"https://a.example/x","shown":"bank.example","host":"a.example"}])", one},
      {R"([{"host":"a.example","extra":1,"shown":"bank.example","url":"https://a.example/x"}])",
       one},
      {R"([["https://a.example/x","bank.example","a.example"]])", one},
      {"[]", {}},
      {R"([{"url":"u","shown":"s"}])", {}},
      {R"([{"url":"u","shown":"s","host":5}])", {}},
      {R"([{"url":"u","shown":"s","host":"h","host":"h"}])", {}},
      {R"([["u","s"]])", {}},
      {R"([["u","s",null]])", {}},
      {R"([{"url":"u","shown":"s","host":"h"},7])", {}},
      {R"({"url":"u","shown":"s","host":"h"})", {}},
      {"not json", {}},
  };
  // A valid "[]" and a malformed text both expect an empty list, so a caller cannot tell them
  // apart by the result. The case ending in 7 shows that a good first element is dropped too.
  for (const auto& c : cases) EXPECT_EQ(read_link_checks_json(c.text), c.checks) << c.text;
}

}  // namespace
}  // namespace envelark::store

// Tests of the facts record's JSON: the exact written form and the strict reader.
#include "mail-safety/facts.h"

#include <gtest/gtest.h>

namespace envelark::safety {
namespace {

// Gives every field a value other than its default, so one dropped in writing or reading breaks
// equality. The name mixes a quote, a backslash, a line feed, a control character and a non-ASCII
// letter to cover each way of escaping.
Facts full_facts() {
  Facts f;
  f.from_name = "Ann \"A\" \\ Smith\n\x01 é";
  f.from_email = "ann@example.com";
  f.auth = {AuthOutcome::FailedEnforced, {"example.com", "mailer.net"}, true};
  f.reply_to = {"r@example.org"};
  f.list_id = "news.example.com";
  f.links.total = 3;
  f.links.hosts = {"a.example", "b.example"};
  f.links.checks = {{"http://b.example/?a=1&b=2", "paypal.com", "b.example"}};
  f.links.hidden = {"b.example"};
  // One attachment of each kind, as only a true flag is written.
  f.attachments = {{"report.pdf", false}, {"locked.zip", true}};
  return f;
}

// Pins which keys appear even when there is nothing to tell: a null name, an empty address, the
// outcome and the total.
TEST(WriteFactsJson, DefaultRecordHasFourKeys) {
  EXPECT_EQ(
      write_facts_json(Facts{}),
      R"({"from_name":null,"from_email":"","auth":{"outcome":"unknown"},"links":{"total":0}})");
}

TEST(WriteFactsJson, FullRecordInKeyOrderWithEscapes) {
  EXPECT_EQ(
      write_facts_json(full_facts()),
      R"({"from_name":"Ann \"A\" \\ Smith\n\u0001 é","from_email":"ann@example.com",)"
      R"("auth":{"outcome":"failed-enforced","passed":["example.com","mailer.net"],"forwarded":true},)"
      R"("reply_to":["r@example.org"],"list_id":"news.example.com",)"
      R"("links":{"total":3,"hosts":["a.example","b.example"],)"
      R"("checks":[{"url":"http://b.example/?a=1&b=2","shown":"paypal.com","host":"b.example"}],)"
      R"("hidden":["b.example"]},)"
      R"("attachments":[{"name":"report.pdf"},{"name":"locked.zip","encrypted":true}]})");
}

TEST(WriteFactsJson, TextThatIsNotUtf8CannotBeWritten) {
  Facts f;
  // The byte 0xFF occurs nowhere in valid UTF-8.
  f.from_email = "a\xFF@example.com";
  EXPECT_EQ(write_facts_json(f), std::nullopt);
}

TEST(WriteLinkChecksJson, ArrayOfThreeKeyObjects) {
  // Unlike the lists inside the facts record, an empty list is still written here.
  EXPECT_EQ(write_link_checks_json({}), "[]");
  EXPECT_EQ(write_link_checks_json({{"u", "s", "h"}, {"v", "t", "i"}}),
            R"([{"url":"u","shown":"s","host":"h"},{"url":"v","shown":"t","host":"i"}])");
}

// Goes through every outcome because names and enumerators are matched by position alone.
TEST(ReadFactsJson, ReadsBackWhatWasWrittenForEveryOutcome) {
  for (const AuthOutcome outcome :
       {AuthOutcome::Unknown, AuthOutcome::Proven, AuthOutcome::Unproven, AuthOutcome::Failed,
        AuthOutcome::FailedEnforced}) {
    Facts f = full_facts();
    f.auth.outcome = outcome;
    EXPECT_EQ(read_facts_json(*write_facts_json(f)), f) << auth_outcome_name(outcome);
  }
  // The default record covers the opposite case: everything left out must come back as its
  // default.
  EXPECT_EQ(read_facts_json(*write_facts_json(Facts{})), Facts{});
}

// All three texts must give the same record, so whatever is passed over must leave no trace in it.
TEST(ReadFactsJson, ToleratedForms) {
  Facts expected;
  expected.from_email = "a@b.example";
  // The largest total that fits 32 bits; the next number up is among the unreadable texts below.
  expected.links.total = 4294967295u;
  expected.attachments = {{"x.txt", false}};
  const char* texts[] = {
      // unknown keys at every level, with any value
      R"({"from_email":"a@b.example","extra":{"k":[1,{"from_email":2}]},"auth":{"x":null},)"
      R"("links":{"total":4294967295,"y":[null,true]},"attachments":[{"name":"x.txt","z":{}}]})",
      // null for the optional texts, white space around the object
      " \t\r\n{\"from_name\":null,\"list_id\":null,\"from_email\":\"a@b.example\",\"links\":"
      "{\"total\":4294967295},\"attachments\":[{\"name\":\"x.txt\"}]} \n",
      // a repeated key inside a value that is passed over does not matter
      R"({"skip":{"a":1,"a":2},"from_email":"a@b.example","links":{"total":4294967295},)"
      R"("attachments":[{"name":"x.txt"}]})",
  };
  for (const char* text : texts) EXPECT_EQ(read_facts_json(text), expected) << text;
}

// Most texts hold a good from_email ahead of the fault. Comparing with Facts{} therefore also
// shows that values read before the failure are not handed back. Each text has one fault, so a
// failure points to one rule: for example -1, 3.0 and 4294967296 are turned down by three
// different number callbacks.
TEST(ReadFactsJson, UnreadableTextGivesTheWholeDefaultRecord) {
  const char* texts[] = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "\xEF\xBB\xBF{\"from_email\":\"a\"}",
      R"({"from_email":"a"} x)",
      R"({"from_email":"a"}{})",
      R"({"from_email":"a","from_email":"b"})",
      R"({"from_email":"a","other":1,"other":2})",
      R"({"from_email":"a","auth":{"outcome":"proven","outcome":"proven"}})",
      R"({"from_email":"a","auth":{"outcome":"Proven"}})",
      R"({"from_email":"a","auth":{"outcome":"maybe"}})",
      R"({"from_email":"a","auth":{"forwarded":"true"}})",
      R"({"from_email":"a","auth":{"passed":[1]}})",
      R"({"from_email":"a","reply_to":null})",
      R"({"from_email":null})",
      R"({"from_email":"a","links":{"total":-1}})",
      R"({"from_email":"a","links":{"total":3.0}})",
      R"({"from_email":"a","links":{"total":1e2}})",
      R"({"from_email":"a","links":{"total":4294967296}})",
      R"({"from_email":"a","links":{"checks":[{"url":"u","shown":"s"}]}})",
      R"({"from_email":"a","links":{"checks":[["u","s","h"]]}})",
      R"({"from_email":"a","links":null})",
      R"({"from_email":"a","attachments":[{"encrypted":true}]})",
      R"({"from_email":"a","attachments":[{"name":"n","name":"m"}]})",
      R"({"from_email":"a" /* note */})",
      "{\"from_email\":\"a\xFF\"}",
  };
  // Printing the text tells which entry failed, as the loop has no other label.
  for (const char* text : texts) EXPECT_EQ(read_facts_json(text), Facts{}) << text;
}

}  // namespace
}  // namespace envelark::safety

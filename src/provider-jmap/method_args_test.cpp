// The method arguments and requests as the server receives them, byte for byte.
#include "provider-jmap/method_args.h"

#include <gtest/gtest.h>

namespace envelark::jmap {
namespace {

// Each case compares the whole text, so member order and null handling count as much as the
// values. An ids list that is set but empty still appears as "ids":[], an unset one is left out,
// and every_id gives "ids":null.
TEST(MethodArgs, WritesOnlyTheMembersSetInTheirOrder) {
  // The quote inside the anchor must come out escaped, and is_ascending = false must be written
  // rather than dropped as if unset.
  EmailQueryArgs page{.account_id = "u1",
                      .sort = std::vector{Comparator{"receivedAt", false}},
                      .limit = 50,
                      .anchor = "m\"7",
                      .anchor_offset = 1};
  // The header pair becomes a two-element array, and the unset has_keyword leaves nothing behind
  // inside the filter object.
  EmailQueryArgs sent{
      .account_id = "u1",
      .filter = EmailFilter{.header = std::pair<std::string, std::string>("Message-ID", "<a@b>"),
                            .not_keyword = "$draft"},
      .limit = 1};
  // text owns its string because json_text returns a temporary; expected can be a view because it
  // points at a literal.
  const struct {
    std::string text;
    std::string_view expected;
  } cases[] = {
      {json_text(GetArgs{.account_id = "u1"}), R"({"accountId":"u1"})"},
      {json_text(GetArgs{.account_id = "u1", .every_id = true}),
       R"({"accountId":"u1","ids":null})"},
      {json_text(GetArgs{.account_id = "u1",
                         .ids = std::vector<std::string>{},
                         .properties = std::vector<std::string>{"id"}}),
       R"({"accountId":"u1","ids":[],"properties":["id"]})"},
      {json_text(GetArgs{.account_id = "u1",
                         .ids = std::vector<std::string>{"a"},
                         .fetch_text_body_values = true,
                         .fetch_html_body_values = false,
                         .max_body_value_bytes = 9}),
       R"({"accountId":"u1","ids":["a"],"fetchTextBodyValues":true,)"
       R"("fetchHTMLBodyValues":false,"maxBodyValueBytes":9})"},
      {json_text(page),
       R"({"accountId":"u1","sort":[{"property":"receivedAt","isAscending":false}],)"
       R"("limit":50,"anchor":"m\"7","anchorOffset":1})"},
      {json_text(sent), R"({"accountId":"u1","filter":{"header":["Message-ID","<a@b>"],)"
                        R"("notKeyword":"$draft"},"limit":1})"},
      {json_text(ChangesArgs{"u1", "s9", 200}),
       R"({"accountId":"u1","sinceState":"s9","maxChanges":200})"},
      {json_text(ChangesArgs{"u1", "s9", std::nullopt}), R"({"accountId":"u1","sinceState":"s9"})"},
      {json_text(MailboxSetArgs{"u1", {{"new", MailboxCreate{"Tax"}}}}),
       R"({"accountId":"u1","create":{"new":{"name":"Tax"}}})"},
      {json_text(EmailSetArgs{.account_id = "u1",
                              .update = IdToJson{{"m1", "{}"}},
                              .destroy = std::vector<std::string>{"m2"}}),
       R"({"accountId":"u1","update":{"m1":{}},"destroy":["m2"]})"},
      {json_text(EmailSubmissionSetArgs{"u1", {{"s", {"i1", "#d", Envelope{"a@x", {"b@y"}}}}}, {}}),
       R"({"accountId":"u1","create":{"s":{"identityId":"i1","emailId":"#d","envelope":)"
       R"({"mailFrom":{"email":"a@x","parameters":null},)"
       R"("rcptTo":[{"email":"b@y","parameters":null}]}}}})"},
      {json_text(Patch().set("a", "true").set("b", "null").set("a", "null")),
       R"({"a":null,"b":null})"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every wrong case. In the last one
  // "a" is set to true, then "b" to null, then "a" to null: "a" keeps its first place with the
  // later value.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The call ids are whatever the caller passes; add() and add_text() don't count for themselves.
TEST(MethodArgs, RequestsNumberTheirCallsAndNameWhatTheyUse) {
  const std::string using_[] = {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"};
  // add() and add_text() return an lvalue reference while text() needs an rvalue, hence the
  // std::move around the chain. The temporary lives to the end of the statement, and text()
  // returns a string by value.
  const std::string calls = std::move(MethodCalls()
                                          .add("Email/get", GetArgs{.account_id = "u1"}, "0")
                                          .add_text("Mailbox/get", R"({"accountId":"u1"})", "1"))
                                .text();
  // Arguments given as text must land as a JSON object, just like those written from a struct, and
  // not as a quoted string.
  EXPECT_EQ(calls,
            R"([["Email/get",{"accountId":"u1"},"0"],["Mailbox/get",{"accountId":"u1"},"1"]])");
  // one_call supplies the id "0", and its array text goes into the request unquoted.
  EXPECT_EQ(request_body(using_, one_call("Identity/get", GetArgs{.account_id = "u1"})),
            R"({"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"],)"
            R"("methodCalls":[["Identity/get",{"accountId":"u1"},"0"]]})");
  // The constructor opens the array, so even without a call the text is a complete, empty one.
  EXPECT_EQ(std::move(MethodCalls()).text(), "[]");
}

}  // namespace
}  // namespace envelark::jmap

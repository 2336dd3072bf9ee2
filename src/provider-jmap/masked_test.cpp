// The masked-address calls and the reading of their replies.
#include "provider-jmap/masked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider-jmap/mail_test_support.h"

namespace envelark::jmap {
namespace {

using testing::responses;

// Checks the argument builders and reply readers on literal JSON, with no connection involved.
// Built arguments are compared as exact text, so member order and omitted members count too.
// Replies are made by wrapping an arguments text in a one-response array, parsed by the shared
// responses helper and handed to the reader under test. The failure cases separate an unusable
// reply from an empty list, and a refusal by the server from an answer that can't be read.
std::string get_reply(const std::string& arguments) {
  return R"([["MaskedEmail/get",)" + arguments + R"(,"0"]])";
}

TEST(MaskedCalls, ArgumentsAsTheServiceTakesThem) {
  // An explicit null for "ids" is expected, and no "properties" member since none was set.
  EXPECT_EQ(json_text(masked_get_arguments("u1")), R"({"accountId":"u1","ids":null})");
  // The leading run includes a no-break space, so trimming plain ASCII blanks alone would fail
  // here.
  EXPECT_EQ(json_text(masked_create_arguments("u1", " \u00a0shop  ")),
            R"({"accountId":"u1","create":{"new":{"state":"enabled","description":"shop"}}})");
  // A blank description must stay in the object as "", not disappear from it.
  EXPECT_EQ(json_text(masked_create_arguments("u1", "   ")),
            R"({"accountId":"u1","create":{"new":{"state":"enabled","description":""}}})");
  // The quote in the id checks that map keys are escaped, not just values.
  EXPECT_EQ(json_text(masked_update_arguments("u1", "m\"1", MaskedState::Disabled)),
            R"({"accountId":"u1","update":{"m\"1":{"state":"disabled"}}})");
}

TEST(MaskedGetReply, ReadsGoodRecordsInOrderAndSkipsOthers) {
  // Records 1 and 5 are good. Record 2 lacks an email, 3 has an unknown state and 4 has none, so
  // each of these is dropped without failing the reply.
  auto read = read_masked_get_reply(responses(get_reply(R"({"list":[
      {"id":"1","email":"a@m.example","state":"enabled","description":"shop","forDomain":"shop.example",
       "createdAt":"2024-01-02T00:00:00Z","lastMessageAt":null,"url":"x"},
      {"id":"2","state":"enabled"},
      {"id":"3","email":"c@m.example","state":"asleep"},
      {"id":"4","email":"d@m.example"},
      {"id":"5","email":"e@m.example","state":"deleted","createdAt":5,"description":7}]})")));
  ASSERT_TRUE(read.has_value());
  // The size is asserted, not expected, because the lines below index both elements.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], (MaskedAddress{"1", "a@m.example", MaskedState::Enabled, "shop",
                                       "shop.example", "2024-01-02T00:00:00Z", std::nullopt}));
  // Record 5 has numbers for "createdAt" and "description": mistyped optional members are emptied,
  // and the record is kept.
  EXPECT_EQ((*read)[1], (MaskedAddress{"5", "e@m.example", MaskedState::Deleted, "", "",
                                       std::nullopt, std::nullopt}));
}

TEST(MaskedGetReply, AnUnusableReplyIsAFailureNotAnEmptyList) {
  // In order: no list, a list of the wrong type twice, no responses, a response without arguments,
  // arguments that are an array, and a proper list under another method's name.
  for (const std::string& reply :
       {get_reply("{}"), get_reply(R"({"list":{}})"), get_reply(R"({"list":null})"),
        std::string("[]"), std::string(R"([["MaskedEmail/get"]])"), get_reply("[]"),
        std::string(R"([["MaskedEmail/set",{"list":[]},"0"]])")}) {
    SCOPED_TRACE(reply);
    const auto read = read_masked_get_reply(responses(reply));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), FailureCode::Unreadable);
  }
  // The counterpart: an empty array is a valid answer and must not be taken for a failure.
  const auto empty = read_masked_get_reply(responses(get_reply(R"({"list":[]})")));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(MaskedCreateReply, KeepsWhatWasAskedForAndReadsRefusals) {
  const auto reply = [](const std::string& arguments) {
    return responses(R"([["MaskedEmail/set",)" + arguments + R"(,"0"]])");
  };
  // One reply covers several rules: the null under "notCreated" is no refusal, and the echoed
  // "pending" and "x" give way to Enabled and the trimmed "shop".
  auto made = read_masked_create_reply(
      reply(
          R"({"notCreated":{"new":null},"created":{"new":{"id":"9","email":"n@m.example","state":"pending","description":"x"}}})"),
      "  shop ");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, (MaskedAddress{"9", "n@m.example", MaskedState::Enabled, "shop", "",
                                  std::nullopt, std::nullopt}));

  struct Refusal {
    const char* arguments;
    FailureCode kind;
    const char* text;
  };
  // The first four rows walk down read_set_error's order of choice: rate limit over description,
  // description over type, type alone, then the fixed word. The last three have no usable created
  // entry: absent, without an email, and null.
  const std::vector<Refusal> refusals = {
      {R"({"notCreated":{"new":{"type":"rateLimit","description":"slow"}}})", FailureCode::Refused,
       "That's a lot of new addresses at once. Try again later."},
      {R"({"notCreated":{"new":{"type":"forbidden","description":"Not on this plan."}}})",
       FailureCode::Refused, "Not on this plan."},
      {R"({"notCreated":{"new":{"type":"forbidden"}}})", FailureCode::Refused, "forbidden"},
      {R"({"notCreated":{"new":[]}})", FailureCode::Refused, "refused"},
      {R"({})", FailureCode::Unreadable, "the server didn't say what address it made"},
      {R"({"created":{"new":{"id":"9"}}})", FailureCode::Unreadable,
       "the server didn't say what address it made"},
      {R"({"created":{"new":null}})", FailureCode::Unreadable,
       "the server didn't say what address it made"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.arguments);
    // The description "d" plays no part, as each of these replies fails before it is used.
    const auto read = read_masked_create_reply(reply(r.arguments), "d");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), r.kind);
    EXPECT_EQ(read.error().text(), r.text);
  }
}

TEST(MaskedUpdateReply, OnlyAnEntryForTheIdFails) {
  const auto read = [](const std::string& arguments) {
    return read_masked_update_reply(responses(R"([["MaskedEmail/set",)" + arguments + R"(,"0"]])"),
                                    "m1");
  };
  EXPECT_TRUE(read(R"({"updated":{"m1":null}})").has_value());
  // A refusal for m2 must not fail the change of m1.
  EXPECT_TRUE(read(R"({"notUpdated":{"m2":{"type":"notFound"}}})").has_value());
  // A null entry under the id still fails, the opposite of the null "new" accepted in the create
  // reply.
  const auto null_entry = read(R"({"notUpdated":{"m1":null}})");
  ASSERT_FALSE(null_entry.has_value());
  EXPECT_EQ(null_entry.error(), provider::SyncError::ours(FailureCode::Refused, "refused"));
  EXPECT_EQ(read(R"({"notUpdated":{"m1":{"type":"forbidden"}}})").error(),
            provider::SyncError::refused("forbidden"));
  // An empty span stands for a reply with no responses.
  EXPECT_FALSE(read_masked_update_reply({}, "m1").has_value());
}

}  // namespace
}  // namespace envelark::jmap

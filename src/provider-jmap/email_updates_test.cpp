// The patches of read, flag and move changes, and what the Email/set reply makes of them.
#include "provider-jmap/email_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider-jmap/mail_test_support.h"

namespace envelark::jmap {
namespace {

using testing::OutcomeCase;
using testing::responses;

TEST(EmailPatch, EachKindSetsAbsoluteValues) {
  // The first member of each op is its message ids, which never show in the patch. The values are
  // absolute, so applying the same patch twice gives the same result. The last three cases are a
  // move onto the same folder, a folder named twice and a move with no folders.
  const std::vector<std::pair<store::MailOp, std::string>> cases = {
      {store::SetRead{{"M"}, true}, R"({"keywords/$seen":true})"},
      {store::SetRead{{"M"}, false}, R"({"keywords/$seen":null})"},
      {store::SetFlagged{{"M"}, true}, R"({"keywords/$flagged":true})"},
      {store::SetFlagged{{"M"}, false}, R"({"keywords/$flagged":null})"},
      {store::Move{{"M"}, {"A"}, {"B"}}, R"({"mailboxIds/A":null,"mailboxIds/B":true})"},
      {store::Move{{"M"}, {"A"}, {"A"}}, R"({"mailboxIds/A":true})"},
      {store::Move{{"M"}, {"A", "A"}, {}}, R"({"mailboxIds/A":null})"},
      {store::Move{{"M"}, {}, {}}, R"({})"},
  };
  for (const auto& [op, patch] : cases) EXPECT_EQ(email_patch(op), patch);
}

TEST(EmailPatch, UpdateHasOneEntryPerDistinctIdInByteOrder) {
  const std::vector<std::string> ids{"m9", "m10", "m9"};
  // Three ids give two entries, and m10 comes before m9 because the order is by bytes and not by
  // number.
  EXPECT_EQ(json_text(email_update_arguments("u1", ids, R"({"keywords/$seen":true})")),
            R"({"accountId":"u1","update":{"m10":{"keywords/$seen":true},)"
            R"("m9":{"keywords/$seen":true}}})");
  // Without ids the "update" object is still written, but empty.
  EXPECT_EQ(json_text(email_update_arguments("u1", {}, "{}")), R"({"accountId":"u1","update":{}})");
}

TEST(UpdateReply, NotFoundIsDoneOtherRefusalsAreFinal) {
  // Cases without a code expect success. A "notFound" beside a real refusal doesn't hide it. With
  // m9 and m10 both refused, the error named is that of m10, the smaller id by bytes, although it
  // stands second in the reply. The type is compared exactly, so "NotFound" is a refusal like any
  // other. The text is the type even where a description is given, unlike in the reply to a
  // submission.
  const std::vector<OutcomeCase> cases = {
      {R"([["Email/set",{"updated":{"a":null}},"0"]])", std::nullopt, ""},
      {R"([["Email/set",{"notUpdated":null},"0"]])", std::nullopt, ""},
      {R"([["Email/set",{"notUpdated":{}},"0"]])", std::nullopt, ""},
      {R"([["Email/set",{"notUpdated":{"a":{"type":"notFound"}}},"0"]])", std::nullopt, ""},
      {R"([["Email/set",{"notUpdated":{"a":{"type":"notFound"},"b":{"type":"forbidden","description":"no"}}},"0"]])",
       FailureCode::Refused, "forbidden"},
      {R"([["Email/set",{"notUpdated":{"m9":{"type":"overQuota"},"m10":{"type":"tooLarge"}}},"0"]])",
       FailureCode::Refused, "tooLarge"},
      {R"([["Email/set",{"notUpdated":{"a":{}}},"0"]])", FailureCode::Refused, "refused"},
      {R"([["Email/set",{"notUpdated":{"a":7}},"0"]])", FailureCode::Refused, "refused"},
      {R"([["Email/set",{"notUpdated":{"a":{"type":"NotFound"}}},"0"]])", FailureCode::Refused,
       "NotFound"},
      // Unusable replies never count as done.
      {R"([])", FailureCode::Unreadable, "the server's answer to the change was unreadable"},
      {R"([["Email/set","x","0"]])", FailureCode::Unreadable,
       "the server's answer to the change was unreadable"},
      {R"([["Email/get",{},"0"]])", FailureCode::Unreadable,
       "the server's answer to the change was unreadable"},
      {R"([["Email/set",{"notUpdated":"a"},"0"]])", FailureCode::Unreadable,
       "the server's answer to the change was unreadable"},
  };
  for (const OutcomeCase& c : cases) {
    // Names the reply in a failure's message, as the cases share one check.
    SCOPED_TRACE(c.reply);
    testing::expect_outcome(read_update_reply(responses(c.reply)), c);
  }
}

}  // namespace
}  // namespace envelark::jmap

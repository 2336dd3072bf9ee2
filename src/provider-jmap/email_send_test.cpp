// The requests of a send and the reading of their replies: the earlier try, the identity, the
// upload's type, the created message and its submission.
#include "provider-jmap/email_send.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider-jmap/json_read.h"
#include "provider-jmap/mail_test_support.h"

namespace envelark::jmap {
namespace {

using core::json::Value;
using testing::OutcomeCase;
using testing::parse;
using testing::responses;

// The message the create-and-submit tests start from. It has one recipient without a display name
// and no copies, HTML body or reply headers, so each test adds just the parts it checks. The
// message id is stored bare, without angle brackets, and "D" and "S" are the folder ids that
// reappear in the mailbox patches.
store::OutgoingMail mail() {
  store::OutgoingMail m;
  m.message_id = "abc@home.example";
  m.from = {"Me", "me@home.example"};
  m.to = {{std::nullopt, "to@x.org"}};
  m.subject = "Hello";
  m.text = "Hi";
  m.drafts = "D";
  m.sent = "S";
  return m;
}

TEST(EarlierSend, LooksForTheSentCopyApartFromDrafts) {
  const Value calls = parse(earlier_send_calls("u1", "abc@home.example"));
  ASSERT_EQ(calls.array()->size(), 2u);
  // A request's calls have the same shape as a reply's responses, a name, the arguments and a call
  // id, so response_arguments reads both.
  const Value& sent = *response_arguments((*calls.array())[0]);
  const Value& filter = *member(sent, "filter");
  // A header filter is a pair of header name and text, so index 1 is the text searched for. The
  // header itself holds the id in angle brackets, so the bare id that was passed in must gain them
  // here.
  EXPECT_EQ(*(*array_member(filter, "header"))[1].string(), "<abc@home.example>");
  // The first query shuts out messages with the $draft keyword and the second asks for just those,
  // so one message can't count both as a sent copy and as a leftover draft.
  EXPECT_EQ(*text_member(filter, "notKeyword"), "$draft");
  EXPECT_EQ(*text_member(*member(*response_arguments((*calls.array())[1]), "filter"), "hasKeyword"),
            "$draft");
}

TEST(EarlierSend, OnlyASentCopyCountsAndUnusableRepliesFail) {
  // Builds a reply with two Email/query responses in the order of the requests: the sent copies
  // under call id "0", the drafts under "1".
  const auto read = [](const char* sent, const char* drafts) {
    return read_earlier_send(responses(std::string(R"([["Email/query",)") + sent +
                                       R"(,"0"],["Email/query",)" + drafts + R"(,"1"]])"));
  };
  // The draft an earlier try made is no sent copy: the send goes on and clears it away.
  EXPECT_EQ(read(R"({"ids":[]})", R"({"ids":["d1"]})").value(), (EarlierSend{false, {"d1"}}));
  EXPECT_EQ(read(R"({"ids":["s1"]})", R"({"ids":[]})").value(), (EarlierSend{true, {}}));
  // An answer without usable ids must fail and not read as "nothing was sent", since the send
  // would then go on and the message could leave twice. The cases are a missing list, a list that
  // is text, an id that is a number, a missing second response and no response at all.
  EXPECT_FALSE(read(R"({})", R"({"ids":[]})").has_value());
  EXPECT_FALSE(read(R"({"ids":"s1"})", R"({"ids":[]})").has_value());
  EXPECT_FALSE(read(R"({"ids":[]})", R"({"ids":[5]})").has_value());
  EXPECT_FALSE(read_earlier_send(responses(R"([["Email/query",{"ids":["s1"]},"0"]])")).has_value());
  EXPECT_FALSE(read_earlier_send({}).has_value());
}

TEST(Identity, ExactAddressThenDomainWildcard) {
  const Value list = parse(R"([
      {"id":"w","email":"*@home.example"},
      {"id":"c","email":"ME@home.example"},
      {"id":"e","email":"me@home.example"},
      {"id":7,"email":"odd@home.example"},
      "junk"])");
  const auto& identities = *list.array();
  // The exact entry wins although the wildcard "w" stands first in the list and "c" differs just
  // in case, so the exact comparison must cover the whole list before a wildcard is accepted.
  EXPECT_EQ(identity_id(match_identity(identities, "me@home.example")), "e");
  // The exact comparison minds case: "Me@" equals neither "ME@" nor "me@", so the address falls
  // through to the wildcard of its domain.
  EXPECT_EQ(identity_id(match_identity(identities, "Me@home.example")), "w");
  // The entry with this very address has a number as its id. The result is no id at all, not the
  // wildcard's "w".
  EXPECT_EQ(identity_id(match_identity(identities, "odd@home.example")), std::nullopt);
  // No match gives a null pointer, and the text entry "junk" in the list is passed over without
  // harm.
  EXPECT_EQ(match_identity(identities, "me@elsewhere.example"), nullptr);
  const Value bare = parse(R"([{"id":"b","email":"*@local"}])");
  // An address without an @ is matched as if the whole of it were the domain, so "local" fits
  // "*@local".
  EXPECT_EQ(identity_id(match_identity(*bare.array(), "local")), "b");
}

TEST(Identity, MaskedAddressesThatMaySend) {
  const std::vector<MaskedAddress> masked = {
      {"1", "off@m.example", MaskedState::Disabled, "", "", {}, {}},
      {"2", "on@m.example", MaskedState::Enabled, "", "", {}, {}},
      {"3", "new@m.example", MaskedState::Pending, "", "", {}, {}},
  };
  // Unlike the exact identity match above, this comparison ignores case. Pending addresses may
  // send just as enabled ones do, while a disabled one may not, and a trailing space is not
  // trimmed away.
  EXPECT_TRUE(is_sending_masked_address(masked, "ON@m.example"));
  EXPECT_TRUE(is_sending_masked_address(masked, "new@m.example"));
  EXPECT_FALSE(is_sending_masked_address(masked, "off@m.example"));
  EXPECT_FALSE(is_sending_masked_address(masked, "on@m.example "));
  // A reply without a "list" is a failure, whereas an empty list is a good answer with no
  // identities in it.
  EXPECT_FALSE(
      read_identity_list(responses(R"([["Identity/get",{"state":"1"},"0"]])")).has_value());
  EXPECT_EQ(read_identity_list(responses(R"([["Identity/get",{"list":[]},"0"]])"))->size(), 0u);
}

TEST(Upload, ContentTypeIsATypeAndSubtypeOnly) {
  // Parameters are cut off and the rest is lower-cased, so "Text/Plain; charset=utf-8" becomes
  // "text/plain". Whatever is then not a plain type and subtype, through a line break, a space
  // inside, a missing half or an empty text, becomes application/octet-stream instead of failing
  // the upload.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"image/png", "image/png"},
      {"Text/Plain; charset=utf-8", "text/plain"},
      {"text/plain\r\nX-Evil: 1", "application/octet-stream"},
      {"text/pla in", "application/octet-stream"},
      {"text", "application/octet-stream"},
      {"/plain", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
  };
  for (const auto& [given, sent] : cases) EXPECT_EQ(upload_content_type(given), sent) << given;
}

TEST(Upload, TheAnswerMustNameTheBlob) {
  EXPECT_EQ(read_upload_answer(R"({"blobId":"G1","size":3})").value(), "G1");
  // A blob id of the wrong type counts as missing, with the same error code as an empty object or
  // a text that isn't JSON.
  EXPECT_EQ(read_upload_answer(R"({"blobId":5})").error(),
            provider::SyncError::of(FailureCode::Unreadable,
                                    "the server didn't say where the file went"));
  EXPECT_EQ(read_upload_answer(R"({})").error().code(), FailureCode::Unreadable);
  EXPECT_EQ(read_upload_answer("not json").error().code(), FailureCode::Unreadable);
}

TEST(CreateAndSubmit, TheMessageAndItsSubmission) {
  store::OutgoingMail m = mail();
  const std::vector<UploadedPart> uploads{{"G1", "image/png", "a.png"}};
  const Value calls = parse(create_and_submit_calls("u1", m, "id1", uploads, {}));
  const Value& create = *response_arguments((*calls.array())[0]);
  const Value& draft = *member(*member(create, "create"), "draft");
  // The message is first made in the drafts folder. It reaches the sent folder through the patch
  // checked at the end of this test.
  EXPECT_TRUE(*member(*member(draft, "mailboxIds"), "D")->boolean());
  // The messageId property takes the bare id, while the header filter of the earlier-send query
  // needs the brackets.
  EXPECT_EQ(*(*array_member(draft, "messageId"))[0].string(), "abc@home.example");
  // A missing display name is written as null, and so are the empty reply headers below. HTML,
  // blind copies and the "destroy" list are left out altogether when there are none.
  EXPECT_TRUE(member(*array_member(draft, "to")->data(), "name")->is_null());
  EXPECT_TRUE(member(draft, "inReplyTo")->is_null());
  EXPECT_TRUE(member(draft, "references")->is_null());
  EXPECT_EQ(member(draft, "htmlBody"), nullptr);
  // The plain text is the one body value; the attachment is named by its blob id and adds none.
  EXPECT_EQ(object_member(draft, "bodyValues")->size(), 1u);
  EXPECT_EQ(*text_member((*array_member(draft, "attachments"))[0], "disposition"), "attachment");
  EXPECT_EQ(member(draft, "bcc"), nullptr);
  EXPECT_EQ(member(create, "destroy"), nullptr);

  const Value& submit = *response_arguments((*calls.array())[1]);
  const Value& send = *member(*member(submit, "create"), "send");
  // "#draft" refers to the message created under the id "draft" by the Email/set call of the same
  // request, so the two names must stay the same.
  EXPECT_EQ(*text_member(send, "emailId"), "#draft");
  EXPECT_EQ(*text_member(send, "identityId"), "id1");
  // Without an envelope the server takes the sender and the recipients from the message's own
  // headers, which is enough while there are no blind copies.
  EXPECT_EQ(member(send, "envelope"), nullptr);
  // The server applies this patch once the submission "send" has succeeded. Null takes the message
  // out of "D" and removes $draft, and true puts it into "S", so a refused send leaves a draft
  // behind.
  const Value& patch = *member(*member(submit, "onSuccessUpdateEmail"), "#send");
  EXPECT_TRUE(member(patch, "mailboxIds/D")->is_null());
  EXPECT_TRUE(*member(patch, "mailboxIds/S")->boolean());
  EXPECT_TRUE(member(patch, "keywords/$draft")->is_null());
}

TEST(CreateAndSubmit, BlindCopiesOnlyInTheEnvelope) {
  store::OutgoingMail m = mail();
  m.cc = {{std::nullopt, "TO@x.org"}, {std::nullopt, "cc@x.org"}};
  m.bcc = {{"Hidden", "hidden@y.org"}};
  m.html = "<p>Hi</p>";
  m.in_reply_to = {"p@x"};
  const std::vector<std::string> leftovers{"d1"};
  const std::string text = create_and_submit_calls("u1", m, "id1", {}, leftovers);
  // The search runs over the whole request text, so the blind copy's display name may not turn up
  // in any property, the envelope included.
  EXPECT_EQ(text.find("Hidden"), std::string::npos);
  const Value calls = parse(text);
  const Value& create = *response_arguments((*calls.array())[0]);
  const Value& draft = *member(*member(create, "create"), "draft");
  EXPECT_EQ(member(draft, "bcc"), nullptr);
  EXPECT_EQ(array_member(draft, "htmlBody")->size(), 1u);
  EXPECT_EQ(array_member(draft, "inReplyTo")->size(), 1u);
  // Drafts left by an earlier try are destroyed in the same Email/set call that creates the new
  // message.
  EXPECT_EQ(*(*array_member(create, "destroy"))[0].string(), "d1");
  const Value& send = *member(*member(*response_arguments((*calls.array())[1]), "create"), "send");
  const Value& envelope = *member(send, "envelope");
  EXPECT_EQ(*text_member(*member(envelope, "mailFrom"), "email"), "me@home.example");
  std::vector<std::string> rcpt;
  for (const Value& to : *array_member(envelope, "rcptTo"))
    rcpt.push_back(*text_member(to, "email"));
  // Four addresses give three recipients, in the order To, Cc, Bcc, and the first spelling of the
  // repeated one is kept.
  EXPECT_EQ(rcpt, (std::vector<std::string>{"to@x.org", "cc@x.org", "hidden@y.org"}));
}

TEST(SubmitReply, DoneOnlyWhenBothAreReportedMade) {
  // The good answer about the message, shared by the replies below, so that these differ just in
  // what they say about the submission.
  const char* made = R"(["Email/set",{"created":{"draft":{"id":"E1"}}},"0"])";
  const std::string both =
      std::string("[") + made + R"(,["EmailSubmission/set",{"created":{"send":{"id":"S1"}}},"1"]])";
  const std::string only_email = std::string("[") + made + "]";
  const std::string send_refused =
      std::string("[") + made +
      R"(,["EmailSubmission/set",{"notCreated":{"send":{"type":"forbiddenToSend"}}},"1"]])";
  const std::string send_described =
      std::string("[") + made +
      R"(,["EmailSubmission/set",{"notCreated":{"send":{"type":"x","description":""}}},"1"]])";
  const std::string send_bare =
      std::string("[") + made + R"(,["EmailSubmission/set",{"notCreated":{"send":5}},"1"]])";
  const std::string send_silent = std::string("[") + made + R"(,["EmailSubmission/set",{},"1"]])";
  // A case without a code expects success. A description is preferred to the type even when it is
  // empty, so send_described gives "" and not "x", and an error that isn't an object gives the
  // fallback "refused". A refused message is reported as such although no submission answer
  // follows it.
  const std::vector<OutcomeCase> cases = {
      {both, std::nullopt, ""},
      {R"([["Email/set",{"notCreated":{"draft":{"type":"invalidProperties"}}},"0"]])",
       FailureCode::Refused, "invalidProperties"},
      {send_refused, FailureCode::Refused, "forbiddenToSend"},
      {send_described, FailureCode::Refused, ""},
      {send_bare, FailureCode::Refused, "refused"},
      // A missing answer about the submission is no success.
      {only_email, FailureCode::Unreadable, "the server didn't confirm that the message was sent"},
      {send_silent, FailureCode::Unreadable, "the server didn't confirm that the message was sent"},
      {"[]", FailureCode::Unreadable, "the server didn't confirm that the message was sent"},
  };
  for (const OutcomeCase& c : cases) {
    // Adds the reply text to a failure's message, as the cases share the same checking line.
    SCOPED_TRACE(c.reply);
    testing::expect_outcome(read_submit_reply(responses(c.reply)), c);
  }
}

}  // namespace
}  // namespace envelark::jmap

// Tests of the operation payload writer and its strict reader.
#include "mail-store/ops.h"

#include <gtest/gtest.h>

namespace envelark::store {
namespace {

// Checks the payload writer and reader against each other and against fixed texts. Round trips
// show that nothing is lost, exact strings pin the field order and the treatment of absent values,
// and two tables list what the reader accepts and what it refuses, with its wording. Most send
// payloads are built from one minimal text, to which a case adds fields or in which it swaps the
// sender. The mail built here fills every field, including quotes, a tab and a control character
// that the writer has to escape.
OutgoingMail full_mail() {
  OutgoingMail mail;
  mail.message_id = "abc@home.example";
  mail.from = {"Me", "me@home.example"};
  mail.to = {{"Ann", "ann@x.example"}, {std::nullopt, "bob@x.example"}};
  mail.cc = {{std::nullopt, "cc@x.example"}};
  mail.bcc = {{"Hidden", "bcc@x.example"}};
  mail.subject = "Ré: \"quoted\"\ttab";
  mail.text = "line\nline\x01";
  mail.html = "<p>hi</p>";
  mail.attachments = {{"a.pdf", "application/pdf", "outbox/1/a.pdf"},
                      {"b.png", "image/png", "outbox/1/b.png"}};
  mail.in_reply_to = {"parent@x"};
  mail.references = {"root@x", "parent@x"};
  mail.drafts = "Drafts";
  mail.sent = "Sent";
  return mail;
}

// Relies on the defaulted equality of the ops, so a field that the writer or the reader forgets
// shows up as a difference as soon as a case fills it.
TEST(MailOpJson, EveryVariantRoundTrips) {
  // Starts from the full mail and empties what can be empty, so that absent values and empty lists
  // are written and read back as well.
  OutgoingMail bare = full_mail();
  bare.html.reset();
  bare.from.name.reset();
  bare.bcc.clear();
  bare.attachments.clear();
  bare.in_reply_to.clear();
  // Empty message lists and repeated ids ("a" twice in the move) are legal and must come back
  // unchanged, neither refused nor merged.
  const MailOp ops[] = {
      SetRead{{"1", "2"}, true},
      SetRead{{}, false},
      SetFlagged{{"m"}, false},
      Move{{"a", "b", "a"}, {"INBOX"}, {"Archive"}},
      Send{full_mail()},
      Send{bare},
      Send{full_mail(), 1'700'000'000},
  };
  for (const MailOp& op : ops) {
    std::string text = write_mail_op_json(op);
    auto back = read_mail_op_json(text);
    // The text after << is evaluated only when the assertion fails, which is also the only time
    // error() may be called.
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, op) << text;
  }
}

// A round trip would not notice a changed field order or added white space; comparing the exact
// text does.
TEST(MailOpJson, WritesCompactlyInFieldOrder) {
  EXPECT_EQ(write_mail_op_json(SetRead{{"42"}, true}),
            R"({"kind":"set-read","messages":["42"],"read":true})");
  EXPECT_EQ(write_mail_op_json(Move{{"m"}, {"a"}, {"b"}}),
            R"({"kind":"move","messages":["m"],"remove":["a"],"add":["b"]})");
  OutgoingMail mail;
  mail.from.email = "me@x";
  // Shows the two ways of being empty: texts and lists are written as "" and [], while an absent
  // name or html becomes null. The missing stamp leaves no key at all.
  EXPECT_EQ(write_mail_op_json(Send{mail}),
            R"({"kind":"send","message_id":"","from":{"name":null,"email":"me@x"},"to":[],"cc":[],)"
            R"("bcc":[],"subject":"","text":"","html":null,"attachments":[],"in_reply_to":[],)"
            R"("references":[],"drafts":"","sent":""})");
  // The hold-back stamp comes last, and only when there is one.
  const std::string stamped = write_mail_op_json(Send{mail, 1'700'000'000});
  EXPECT_TRUE(stamped.ends_with(R"("drafts":"","sent":"","uncertain_try_at":1700000000})"))
      << stamped;
  // The kind text is also available without writing a payload, and it depends only on the
  // variant's type, so default-constructed ops are enough.
  EXPECT_EQ(mail_op_kind(SetFlagged{}), "set-flagged");
  EXPECT_EQ(mail_op_kind(Send{}), "send");
}

// The least a send may hold: "bcc", "attachments", "html", "uncertain_try_at" and the sender's
// name are all left out. There is no comma at the end, so whatever is appended must begin with
// one.
constexpr std::string_view kSendRest =
    R"("message_id":"m","from":{"email":"me@x"},"to":[],"cc":[],"subject":"s","text":"t",)"
    R"("in_reply_to":[],"references":[],"drafts":"D","sent":"S")";

std::string send_with(std::string_view extra) {
  return "{\"kind\":\"send\"," + std::string(kSendRest) + std::string(extra) + "}";
}

// The send payload with another sender object.
std::string with_person(std::string_view person) {
  std::string text = send_with("");
  // 16 is the length of {"email":"me@x"} and has to change together with the sender in kSendRest.
  // If that text were no longer found, replace would throw std::out_of_range.
  text.replace(text.find(R"({"email":"me@x"})"), 16, person);
  return text;
}

// Covers "kind" in last place, white space around the object, unknown keys, and fields that may be
// missing or null.
TEST(MailOpJson, ReadsWhatTheRulesAllow) {
  struct Case {
    std::string text;
    MailOp op;
  };
  // Mirrors kSendRest value by value. Several cases expect this same mail, which shows that a
  // missing field and its null or empty form read alike.
  OutgoingMail minimal;
  minimal.message_id = "m";
  minimal.from.email = "me@x";
  minimal.subject = "s";
  minimal.text = "t";
  minimal.drafts = "D";
  minimal.sent = "S";
  // In the move case "Kind" counts as an unknown key, because keys are compared with their letter
  // case; its value 1 is therefore never checked.
  const Case cases[] = {
      {R"({"messages":["a"],"read":false,"kind":"set-read"})", SetRead{{"a"}, false}},
      {" \n{\"kind\":\"set-flagged\",\"messages\":[],\"flagged\":true}\r\n\t",
       SetFlagged{{}, true}},
      {R"({"kind":"move","messages":["a"],"remove":[],"add":["b"],"extra":{"x":[1,null]},"Kind":1})",
       Move{{"a"}, {}, {"b"}}},
      {send_with(""), Send{minimal}},  // bcc, attachments and html may be missing
      {send_with(R"(,"html":null,"bcc":[])"), Send{minimal}},
      {with_person(R"({"email":"me@x","name":null,"nick":7})"), Send{minimal}},
      {send_with(R"(,"uncertain_try_at":1700000000)"), Send{minimal, 1'700'000'000}},
      {send_with(R"(,"uncertain_try_at":null)"), Send{minimal}},
  };
  for (const Case& c : cases) {
    auto op = read_mail_op_json(c.text);
    ASSERT_TRUE(op) << c.text << ": " << op.error();
    EXPECT_EQ(*op, c.op) << c.text;
  }
}

// Compares the whole error text, so changing the wording in the reader means changing it here too.
TEST(MailOpJson, RefusesWhatTheRulesDoNot) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Null is refused for "bcc" and "attachments", though both may be missing, while "html" takes
  // either. 18446744073709551615 is the largest unsigned 64-bit value: it parses as an integer but
  // does not fit the signed field.
  const Case cases[] = {
      {R"({"messages":[],"read":true})", "missing field `kind`"},
      {R"({"kind":"set-read","kind":"set-read","messages":[],"read":true})",
       "duplicate field `kind`"},
      {R"({"Kind":"set-read","messages":[],"read":true})", "missing field `kind`"},
      {R"({"kind":"Send"})",
       "unknown variant `Send`, expected one of `set-read`, `set-flagged`, `move`, `send`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"set-read","messages":["a"],"messages":["a"],"read":true})",
       "duplicate field `messages`"},
      {R"({"kind":"set-read","messages":["a"]})", "missing field `read`"},
      {R"({"kind":"set-read","messages":["a"],"read":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"set-read","messages":[1],"read":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"set-read","messages":null,"read":true})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"move","messages":[],"remove":[]})", "missing field `add`"},
      {send_with(R"(,"bcc":null)"), "invalid type: null, expected a sequence"},
      {send_with(R"(,"attachments":null)"), "invalid type: null, expected a sequence"},
      {send_with(R"(,"attachments":[{"name":"a","mime_type":"b"}])"), "missing field `path`"},
      {send_with(R"(,"html":5)"), "invalid type: integer `5`, expected a string"},
      {send_with(R"(,"uncertain_try_at":"soon")"),
       "invalid type: string \"soon\", expected a signed 64-bit integer"},
      {send_with(R"(,"uncertain_try_at":18446744073709551615)"),
       "invalid type: integer `18446744073709551615`, expected a signed 64-bit integer"},
      {send_with(R"(,"uncertain_try_at":1,"uncertain_try_at":1)"),
       "duplicate field `uncertain_try_at`"},
      {R"({"kind":"send","message_id":"m"})", "missing field `from`"},
      {"\"set-read\"", "invalid type: string \"set-read\", expected internally tagged enum MailOp"},
      {"null", "invalid type: null, expected internally tagged enum MailOp"},
      {"[]", "invalid type: sequence, expected internally tagged enum MailOp"},
  };
  for (const Case& c : cases) {
    auto op = read_mail_op_json(c.text);
    // Fatal, because error() may be called only on a result that holds no value.
    ASSERT_FALSE(op) << c.text;
    EXPECT_EQ(op.error(), c.error) << c.text;
  }
  // Values are shown as they are, without escaping; nesting and syntax keep their own wording.
  const Case worded[] = {
      {R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"kind":1e2})", "invalid type: floating point `100`, expected variant identifier"},
      {R"({"kind":"set-read","messages":[],"read":"a\"b"})",
       "invalid type: string \"a\"b\", expected a boolean"},
      {std::string(65, '[') + std::string(65, ']'), "nested deeper than 64 levels"},
      {"[1,]",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - unexpected ']'; expected '[', '{', or a literal"},
  };
  for (const Case& c : worded) EXPECT_EQ(read_mail_op_json(c.text).error(), c.error) << c.text;
  // A person without an address, malformed JSON and trailing characters fail too.
  EXPECT_EQ(read_mail_op_json(with_person(R"({"name":"Me"})")).error(), "missing field `email`");
  // Empty text, an unclosed object, and a complete payload followed by a stray letter or a second
  // object. Only white space may follow the closing brace.
  for (std::string_view bad : {"", "{", R"({"kind":"set-read","messages":[],"read":true} x)",
                               R"({"kind":"set-read","messages":[],"read":true}{})"}) {
    auto op = read_mail_op_json(bad);
    EXPECT_FALSE(op) << bad;
    if (!op) {
      // Checks merely that there is some message, since its wording comes from the parser; the
      // surrounding test keeps error() from being called on a success.
      EXPECT_FALSE(op.error().empty()) << bad;
    }
  }
}

}  // namespace
}  // namespace envelark::store

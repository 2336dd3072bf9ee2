// Tests of a refused send coming back as a draft: its payload, the row, and the user's notice.
#include "mail-sync/failed_send.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mail-store/drafts.h"
#include "mail-store/queue.h"
#include "mail-store/test_support.h"
#include "mail-sync/status.h"

namespace envelark::sync {
namespace {

using store::OutgoingMail;
using store::Person;

// The message id and sender set here don't reach a draft: returned_draft writes neither. The cc,
// bcc, html and attachments stay at their defaults, which the expected payloads show as empty
// arrays and null.
OutgoingMail mail_to(std::vector<Person> to) {
  OutgoingMail mail;
  mail.message_id = "<1@home.example>";
  mail.from = {"Me", "me@home.example"};
  mail.to = std::move(to);
  mail.subject = "Lunch";
  mail.text = "Noon?";
  return mail;
}

// `recipients` and `payload` are the expected results. The expected subject has no field, because
// the test takes it from `mail`.
struct DraftCase {
  const char* name;
  OutgoingMail mail;
  std::string recipients;
  std::string payload;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a case fails,
// in place of a dump of the struct.
void PrintTo(const DraftCase& c, std::ostream* out) { *out << c.name; }

class ReturnedDraftText : public ::testing::TestWithParam<DraftCase> {};

// Compares subject, recipients and payload through the defaulted ==, so a change in key order or
// escaping fails as surely as a wrong value.
TEST_P(ReturnedDraftText, IsExact) {
  const DraftCase& c = GetParam();
  EXPECT_EQ(returned_draft(7, c.mail), (ReturnedDraft{c.mail.subject, c.recipients, c.payload}));
}

// Sets an empty name (Bob) beside an absent one (Carl), since the two are written differently: ""
// against null in the payload, nothing against the address in the recipients text. The quotes and
// the line break need escaping in JSON.
OutgoingMail everyone() {
  OutgoingMail mail = mail_to({{"Ann Lee", "ann@x.example"}, {"", "bob@x.example"}});
  mail.cc = {{std::nullopt, "carl@x.example"}};
  mail.bcc = {{"Dee \"D\"", "dee@x.example"}};
  mail.subject = "";
  mail.text = "Line one\nLine two";
  mail.html = "<p>Line one</p>";
  return mail;
}

// In the second case the recipients text has ", , " where Bob's empty name stands: the separator
// depends on whether an entry came before, not on whether it had text. The third case shows that
// no recipients at all give an empty text and three empty arrays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReturnedDraftText,
    ::testing::Values(
        DraftCase{
            "OneRecipientWithoutANameNoHtmlNoAttachments",
            mail_to({{std::nullopt, "ann@x.example"}}), "ann@x.example",
            R"({"accountId":7,"attachments":[],"bcc":[],"cc":[],"html":null,)"
            R"("subject":"Lunch","text":"Noon?","to":[{"email":"ann@x.example","name":null}]})"},
        DraftCase{"EveryListAnEmptyNameAndHtml", everyone(), "Ann Lee, , carl@x.example, Dee \"D\"",
                  R"({"accountId":7,"attachments":[],"bcc":[{"email":"dee@x.example",)"
                  R"("name":"Dee \"D\""}],"cc":[{"email":"carl@x.example","name":null}],)"
                  R"("html":"<p>Line one</p>","subject":"","text":"Line one\nLine two",)"
                  R"("to":[{"email":"ann@x.example","name":"Ann Lee"},)"
                  R"({"email":"bob@x.example","name":""}]})"},
        DraftCase{"NoRecipients", mail_to({}), "",
                  R"({"accountId":7,"attachments":[],"bcc":[],"cc":[],"html":null,)"
                  R"("subject":"Lunch","text":"Noon?","to":[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReturnedDraftAttachments, IdsAndCurrentSizes) {
  store::testing::TempDir outbox;
  // The temporary stream closes at the end of its statement, so the five bytes are in the file
  // before returned_draft asks for its size.
  std::ofstream(outbox / "f1a2", std::ios::binary) << "12345";
  // The byte 0xFF can't occur in valid UTF-8, so this file name has to be repaired on its way into
  // JSON, while the path itself still finds the file and its 3 bytes.
  std::ofstream(outbox / "bad\xff", std::ios::binary) << "123";
  OutgoingMail mail = mail_to({{std::nullopt, "ann@x.example"}});
  // One entry for each way a path can turn out: a file that is there, one that is gone (it keeps
  // its id, with size 0), a name that isn't UTF-8, and two paths that name no file. A trailing
  // slash gives an empty file name and ".." is turned into one, so both ids are "".
  mail.attachments = {
      {"report.pdf", "application/pdf", (outbox / "f1a2").string()},
      {"gone.txt", "text/plain", (outbox / "deleted").string()},
      {"odd.bin", "application/octet-stream", (outbox / "bad\xff").string()},
      {"folder", "text/plain", outbox.path().string() + "/"},
      {"parent", "text/plain", (outbox / "..").string()},
  };
  // The literal is interrupted for U+FFFD's three bytes because escapes aren't read inside a raw
  // string.
  EXPECT_EQ(returned_draft(7, mail).payload,
            R"({"accountId":7,"attachments":[)"
            R"({"id":"f1a2","mimeType":"application/pdf","name":"report.pdf","size":5},)"
            R"({"id":"deleted","mimeType":"text/plain","name":"gone.txt","size":0},)"
            R"({"id":"bad)"
            "\xef\xbf\xbd"
            R"(","mimeType":"application/octet-stream","name":"odd.bin","size":3},)"
            R"({"id":"","mimeType":"text/plain","name":"folder","size":0},)"
            R"({"id":"","mimeType":"text/plain","name":"parent","size":0}],)"
            R"("bcc":[],"cc":[],"html":null,"subject":"Lunch","text":"Noon?",)"
            R"("to":[{"email":"ann@x.example","name":null}]})");
}

// Account 1 is the one account in the store, so a draft for it can be written and a draft for
// another id can't.
class KeepRefusedSend : public store::testing::StoreTest {
 protected:
  void SetUp() override { add_account(1, "me@home.example"); }
  // Returns the op's id, which keep_refused_send needs to delete that very send.
  std::int64_t queue(const OutgoingMail& mail) {
    return store::enqueue_op(db_, 1, store::Send{mail}, 0);
  }
  std::int64_t count(const std::string& sql) { return store::testing::scalar_int(db_, sql); }
  std::vector<store::DraftRow> drafts() {
    store::Statement s = db_.prepare(
        "SELECT id, account_id, subject, recipients, payload, updated_at FROM drafts ORDER BY id");
    std::vector<store::DraftRow> rows;
    while (s.step()) rows.push_back(store::read_draft_row(s));
    return rows;
  }
};

TEST_F(KeepRefusedSend, WritesTheDraftAndDeletesTheSend) {
  const OutgoingMail mail = everyone();
  const std::int64_t first = queue(mail);
  const std::int64_t second = queue(mail);
  // The draft is stamped with the clock inside keep_refused_send, so the time is read on both
  // sides of the calls. It counts whole seconds and both readings may be equal, hence the
  // inclusive bounds below.
  const std::int64_t before = static_cast<std::int64_t>(now_unix_seconds());
  keep_refused_send(db_, 1, first, mail);
  keep_refused_send(db_, 1, second, mail);
  const std::int64_t after = static_cast<std::int64_t>(now_unix_seconds());

  EXPECT_EQ(count("SELECT COUNT(*) FROM ops"), 0);
  const std::vector<store::DraftRow> rows = drafts();
  // An assertion that stops the test, since the next line indexes both rows.
  ASSERT_EQ(rows.size(), 2u);  // the same message refused twice is two drafts
  EXPECT_NE(rows[0].id, rows[1].id);
  // Built for account 1, as the payload carries the account id. The mail has no attachments, so no
  // file size can differ between the two calls.
  const ReturnedDraft draft = returned_draft(1, mail);
  for (const store::DraftRow& row : rows) {
    EXPECT_EQ(row.account_id, 1);
    EXPECT_EQ(row.subject, draft.subject);
    EXPECT_EQ(row.recipients, draft.recipients);
    EXPECT_EQ(row.payload, draft.payload);
    EXPECT_GE(row.updated_at, before);
    EXPECT_LE(row.updated_at, after);
  }
}

// A failure on either side leaves the send queued and no draft: the message is never lost.
TEST_F(KeepRefusedSend, DoesBothOrNeither) {
  const OutgoingMail mail = mail_to({{std::nullopt, "ann@x.example"}});
  const std::int64_t op = queue(mail);

  // The draft's account doesn't exist, so its row fails the foreign key.
  EXPECT_THROW(keep_refused_send(db_, 99, op, mail), store::DbError);
  // The draft is written first, so its failure comes before the delete is reached.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ops"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drafts"), 0);

  // Now the draft's insert succeeds and the delete fails. ABORT undoes just the failing statement,
  // so finding no draft afterwards shows that the whole transaction was rolled back. A temporary
  // trigger exists for its own connection alone, so it is created through the same `db_`.
  db_.execute_batch(
      "CREATE TEMP TRIGGER keep_ops BEFORE DELETE ON ops BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_THROW(keep_refused_send(db_, 1, op, mail), store::DbError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ops"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drafts"), 0);
}

// Subject and reason go in as they stand: empty ones leave the bare quotes and the space after the
// colon.
TEST(RefusedSendNotice, Templates) {
  EXPECT_EQ(refused_send_notice("Lunch", "550 Mailbox unavailable"),
            "\"Lunch\" wasn't sent, and is back in Drafts. The server said: 550 Mailbox "
            "unavailable");
  EXPECT_EQ(refused_send_notice("", ""),
            "\"\" wasn't sent, and is back in Drafts. The server said: ");
}

TEST(TellRefusedSend, NoticeThenReload) {
  std::vector<std::pair<std::string, std::string>> events;
  SyncHost host;
  // The views are copied into strings, because the account id's text is a temporary that ends with
  // the call.
  host.emit = [&](std::string_view event, std::string_view payload) {
    events.emplace_back(event, payload);
  };
  // The notice puts plain quotes around the subject, and JSON quoting then escapes those, the
  // subject's own and the server's line ending. The reload's payload is the bare number.
  tell_refused_send(host, 7, "Say \"hi\"", "552 Too big\r\n");
  using Event = std::pair<std::string, std::string>;
  EXPECT_EQ(events, (std::vector<Event>{
                        {"mail-notice", R"("\"Say \"hi\"\" wasn't sent, and is back in Drafts. )"
                                        R"(The server said: 552 Too big\r\n")"},
                        {"mail-changed", "7"}}));
}

}  // namespace
}  // namespace envelark::sync

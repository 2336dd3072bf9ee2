// The compose commands through the dispatcher: staging, drafts, sending, scheduled sends.
#include "app-mail/compose.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app-mail/shared_limits.h"
#include "app/command_test.h"
#include "mail-store/ingest.h"
#include "mail-store/ops.h"
#include "mail-store/test_support.h"
#include "provider-jmap/email_convert.h"

namespace envelark::app {
namespace {

using store::testing::scalar_int;

// Seeds one database and drives the compose commands through the dispatcher, then checks what they
// left behind by reading that database and the outbox folder directly. The helpers `count` and
// `queued` take the writer lock themselves and let it go on return, so a test that locks the
// writer for its own SQL does so in an inner scope and leaves it before the next helper or command
// that needs the writer.
class ComposeTest : public CommandTest {
 protected:
  void SetUp() override {
    AppState& state = place_state();
    auto writer = state.writer->lock();
    writer->execute_batch(
        "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(1, 'Home', 'me@odd@home.example', 'imap', 'h', 1, 1), "
        "(2, 'New', 'new@home.example', 'imap', 'n', 1, 1);"
        "INSERT INTO folders (account_id, remote_id, role, name) VALUES "
        "(1, 'Drafts', 'drafts', 'Drafts'), (1, 'Sent', 'sent', 'Sent'), "
        "(2, 'Sent', 'sent', 'Sent');"
        "INSERT INTO settings (key, value) VALUES ('your-name:1', 'Me Myself')");
    store::NewMessage reply;
    reply.account_id = 1;
    reply.remote_id = "r";
    reply.thread_id = "t";
    reply.from_email = "ann@x.example";
    reply.sent_at = 50;
    reply.rfc_id = "first@x.example";
    reply.references = {"root@x.example"};
    store::store_message(*writer, std::vector{reply});
    // The query needs no filter because one message has been stored so far. A second seeded
    // conversation would make the id ambiguous; a test that stores another message looks its
    // conversation up by remote id instead.
    conversation_ = scalar_int(*writer, "SELECT id FROM conversations");
  }
  AppState& state() { return app_.states().get<AppState>(); }
  // Runs any query that yields one integer, so it also serves for due times and ids. The lock
  // lasts for this one query.
  std::int64_t count(const std::string& sql) {
    auto writer = state().writer->lock();
    return scalar_int(*writer, sql);
  }
  // Reads the op back through the same JSON form it is stored in, so the tests check what was
  // persisted and not just what the command held in memory. The op must be a send: `std::get`
  // throws for any other kind, which fails the test.
  store::Send queued(std::int64_t op) {
    auto writer = state().writer->lock();
    store::Statement s = writer->prepare("SELECT payload FROM ops WHERE id = ?1");
    s.bind(1, op);
    EXPECT_TRUE(s.step());
    auto read = store::read_mail_op_json(s.column_text(0));
    EXPECT_TRUE(read.has_value());
    return std::get<store::Send>(*read);
  }
  // Staging takes the file as a raw body with its name and type in headers, so it can't go through
  // the JSON form of `call`. StagingChecksSizeNameAndType shows that JSON arguments are refused.
  Answer stage(std::vector<std::byte> bytes,
               std::vector<std::pair<std::string, std::string>> headers) {
    return call_with(
        Call("stage_attachment", RawBody{std::move(bytes), std::move(headers)}, &app_));
  }
  // A draft to account 1 with these extra fields.
  std::string draft(std::string_view fields) {
    // The extra fields are pasted straight after "text", so they must start with a comma or be
    // empty. For example `,"sendAt":5` gives `"text":"Hello","sendAt":5}}`, where the two braces
    // close the draft and the arguments.
    return R"({"draft":{"accountId":1,"to":[{"email":"ann@x.example"}],"cc":[],"subject":"Hi",)"
           R"("text":"Hello")" +
           std::string(fields) + "}}";
  }
  std::int64_t conversation_ = 0;
};

TEST_F(ComposeTest, ASendIsQueuedWithItsFromThreadingAndBodies) {
  const auto before = std::chrono::system_clock::now();
  Answer answer = call("send_mail",
                       draft(R"(,"html":"<p onclick=x>Hi</p><script>y</script>",)"
                             R"("replyTo":)" +
                             std::to_string(conversation_) + R"(,"from":" ME@ODD@home.example ")"));
  ASSERT_TRUE(answer.ok) << answer.text;
  const std::int64_t op = std::stoll(answer.text);
  store::Send send = queued(op);
  // The typed sender had spaces around it and its local part in capitals. It still matches account
  // 1, the spaces are gone, the capitals are kept as typed, and the name comes from the account's
  // setting, not from the draft.
  EXPECT_EQ(send.mail.from, (store::Person{"Me Myself", "ME@ODD@home.example"}));
  EXPECT_EQ(send.mail.to, (std::vector<store::Person>{{std::nullopt, "ann@x.example"}}));
  EXPECT_EQ(send.mail.in_reply_to, std::vector<std::string>{"first@x.example"});
  EXPECT_EQ(send.mail.references, (std::vector<std::string>{"root@x.example", "first@x.example"}));
  EXPECT_EQ(send.mail.html, std::optional<std::string>("<p>Hi</p>"));
  EXPECT_EQ(send.mail.text, "Hello");
  EXPECT_EQ(send.mail.drafts, "Drafts");
  EXPECT_EQ(send.mail.sent, "Sent");
  // The domain after the address's last "@".
  EXPECT_TRUE(send.mail.message_id.ends_with(".1@home.example")) << send.mail.message_id;
  const std::int64_t due = count("SELECT next_try_at FROM ops WHERE id = " + answer.text);
  // Cut to whole seconds, because due times are stored that way. For a send queued at 100.7 this
  // gives 100, and the due time is 111: 110 would come only 9.3 seconds later.
  const std::int64_t then =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(due, then + 10);
  EXPECT_LE(due, then + 11);

  // Only Bcc, a time in the past, no HTML: queued as it is, due then.
  Answer bcc =
      call("send_mail",
           R"({"draft":{"accountId":1,"to":[],"cc":[],"bcc":[{"name":"B","email":"b@x.example"}],)"
           R"("subject":"","text":"","sendAt":0,"from":"  "}})");
  ASSERT_TRUE(bcc.ok) << bcc.text;
  // A chosen time is stored unchanged, even one long past: it is neither moved up to the present
  // nor given the undo window. The blank sender in this draft is accepted as well, unlike a
  // foreign address.
  EXPECT_EQ(count("SELECT next_try_at FROM ops WHERE id = " + bcc.text), 0);
  EXPECT_EQ(queued(std::stoll(bcc.text)).mail.html, std::nullopt);
  EXPECT_NE(queued(std::stoll(bcc.text)).mail.message_id, send.mail.message_id);
}

// A send late in its second still gets its full ten seconds: the replay starts a try once the
// clock's whole seconds reach the due time, so a due time of the queuing's second plus ten would
// leave an undo nine and a half seconds later too late.
TEST_F(ComposeTest, AnImmediateSendIsDueTenWholeSecondsAfterItWasQueued) {
  using std::chrono::system_clock;
  // Waits for the second half of a clock second, so that a due time counted from the cut-off
  // second would fall short by half a second or more. At 100.6 the bounds below are 110.6 and
  // 111.6, which leaves 111 as the one whole second that passes.
  while (system_clock::now().time_since_epoch() % std::chrono::seconds(1) <
         std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto before = system_clock::now();
  Answer answer = call("send_mail", draft(""));
  ASSERT_TRUE(answer.ok) << answer.text;
  const system_clock::time_point due{
      std::chrono::seconds(count("SELECT next_try_at FROM ops WHERE id = " + answer.text))};
  EXPECT_GE(due, before + std::chrono::seconds(10));
  EXPECT_LE(due, before + std::chrono::seconds(11));
}

// A Fastmail message whose subject and sender name decoded to text with line breaks: the reply
// the reader makes of it (the sender as To, "Re: " and the subject) passes send_mail's check.
TEST_F(ComposeTest, AReplyToAFastmailMessageWithBrokenHeaderTextsIsQueued) {
  auto converted = jmap::convert_jmap_email(*core::json::parse(
      R"({"id":"E7","threadId":"T7","receivedAt":"2024-05-01T10:00:00Z","subject":"a\r\nb\tc",)"
      R"("from":[{"name":"Erin\r\nBcc: x@evil.example","email":"erin@x.example"}]})",
      16));
  ASSERT_TRUE(converted);
  converted->message.account_id = 1;
  std::int64_t conversation = 0;
  {
    auto writer = state().writer->lock();
    store::store_message(*writer, std::vector{converted->message});
    // Looked up by remote id because the fixture's own message has already made a conversation.
    conversation =
        scalar_int(*writer, "SELECT conversation_id FROM messages WHERE remote_id = 'E7'");
  }
  Answer shown = call("get_conversation", "{\"id\":" + std::to_string(conversation) + "}");
  ASSERT_TRUE(shown.ok) << shown.text;
  const Json message = parse_json(shown.text).array()->front();
  const Json& sender = *core::json::find(message, "from").value;
  std::string from = "{\"name\":";
  // Quoting the text again as JSON escapes any control character still in it. Such a character
  // would then reach the check in `send_mail` as part of the name, instead of spoiling the
  // arguments before the check runs.
  core::json::append_string(from, *core::json::find(sender, "name").value->string());
  from += ",\"email\":";
  core::json::append_string(from, *core::json::find(sender, "email").value->string());
  from += '}';
  std::string subject;
  core::json::append_string(subject,
                            "Re: " + *core::json::find(message, "subject").value->string());

  Answer sent =
      call("send_mail", R"({"draft":{"accountId":1,"to":[)" + from + R"(],"cc":[],"subject":)" +
                            subject + R"(,"text":"Yes","replyTo":)" + std::to_string(conversation) +
                            "}}");
  ASSERT_TRUE(sent.ok) << sent.text;
  const store::Send send = queued(std::stoll(sent.text));
  // The line break pair became one space and the tab another, so "a\r\nb\tc" reads "a b c". In the
  // same way the "Bcc:" in the sender's name stays ordinary text inside that name and adds no
  // recipient.
  EXPECT_EQ(send.mail.subject, "Re: a b c");
  EXPECT_EQ(send.mail.to,
            (std::vector<store::Person>{{"Erin Bcc: x@evil.example", "erin@x.example"}}));
}

TEST_F(ComposeTest, RefusedSendsQueueNothing) {
  struct Case {
    std::string arguments, answer;
  };
  // The answers are compared word for word. A missing `to` fails while the arguments are read,
  // even though Cc names someone, whereas lists that are present but empty reach the command's own
  // refusal. The two lost attachments differ too: "../mail.db" isn't a staged file's name at all,
  // while "123-4" has the right form but no file. A size of -1 fails in reading, since sizes are
  // unsigned.
  const std::vector<Case> cases{
      {R"({"draft":{"accountId":1,"to":[],"cc":[],"subject":"","text":""}})",
       "Add someone to send this to."},
      {R"({"draft":{"accountId":1,"cc":[{"email":"a@x.example"}],"subject":"","text":""}})",
       "invalid args `draft` for command `send_mail`: missing field `to`"},
      {draft(R"(,"from":"boss@elsewhere.example")"),
       "Home can't send from boss@elsewhere.example."},
      {R"({"draft":{"accountId":9,"to":[{"email":"a@x.example"}],"cc":[],"subject":"","text":""}})",
       "That account has been removed."},
      {R"({"draft":{"accountId":2,"to":[{"email":"a@x.example"}],"cc":[],"subject":"","text":""}})",
       "Still setting up this account. Try again shortly."},
      // Line breaks would let a typed text start header fields of its own.
      {R"({"draft":{"accountId":1,"to":[{"email":"a@x.example\r\nBcc: all@x.example"}],"cc":[],)"
       R"("subject":"","text":""}})",
       "Addresses, names and subjects can't hold line breaks or other control characters."},
      {R"({"draft":{"accountId":1,"to":[{"name":"A\nB","email":"a@x.example"}],"cc":[],)"
       R"("subject":"","text":""}})",
       "Addresses, names and subjects can't hold line breaks or other control characters."},
      {R"({"draft":{"accountId":1,"to":[{"email":"a@x.example"}],"cc":[],"subject":"a\u0000b",)"
       R"("text":""}})",
       "Addresses, names and subjects can't hold line breaks or other control characters."},
      {draft(R"(,"attachments":[{"id":"../mail.db","name":"db","mimeType":"x/y","size":1}])"),
       "db is no longer attached. Add it again."},
      {draft(R"(,"attachments":[{"id":"123-4","name":"gone.pdf","mimeType":"x/y","size":4}])"),
       "gone.pdf is no longer attached. Add it again."},
      {draft(R"(,"attachments":[{"id":"1-1","name":"a","mimeType":"x/y","size":-1}])"),
       "invalid args `draft` for command `send_mail`: invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call("send_mail", c.arguments).text, c.answer) << c.arguments;
  // Checked once after the whole table, so an op queued by any of the cases fails here.
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 0);
}

TEST_F(ComposeTest, StagedFilesAreWrittenOnceAndSentByTheirIds) {
  // A name with a folder in it keeps its last component, as attachment names do.
  Answer staged = stage(std::vector<std::byte>(5, std::byte{'x'}),
                        {{"x-file-name", "re%3Aport%2F1.pdf"}, {"x-file-type", "application/pdf"}});
  ASSERT_TRUE(staged.ok) << staged.text;
  // The answer begins with `{"id":"`, which is seven characters, so the id runs from position 7 to
  // the next quote. Its end, "-5", is the number of bytes staged.
  const std::string id = staged.text.substr(7, staged.text.find('"', 7) - 7);
  EXPECT_TRUE(id.ends_with("-5"));
  EXPECT_EQ(staged.text, "{\"id\":\"" + id +
                             "\",\"name\":\"1.pdf\",\"mimeType\":\"application/pdf\","
                             "\"size\":5}");
  EXPECT_EQ(std::filesystem::file_size(state().outbox / id), 5u);

  // Upper-case hex is a staged name too; the media type is made plain again.
  std::filesystem::copy_file(state().outbox / id, state().outbox / "ABC-5");
  // The first attachment is the staging answer pasted in whole, just as the page hands it back.
  // The second claims a size of 0 for a five-byte file and is still accepted, so the claimed size
  // doesn't decide whether a file is found.
  Answer sent =
      call("send_mail",
           draft(R"(,"attachments":[)" + staged.text +
                 R"(,{"id":"ABC-5","name":"a:b","mimeType":"text/html\r\nX: y","size":0}])"));
  ASSERT_TRUE(sent.ok) << sent.text;
  store::Send send = queued(std::stoll(sent.text));
  ASSERT_EQ(send.mail.attachments.size(), 2u);
  // The op refers to the file by its path in the outbox, so the file has to stay there until the
  // send has been carried out.
  EXPECT_EQ(send.mail.attachments[0], (store::OutgoingAttachment{"1.pdf", "application/pdf",
                                                                 (state().outbox / id).string()}));
  EXPECT_EQ(send.mail.attachments[1].name, "a_b");
  EXPECT_EQ(send.mail.attachments[1].mime_type, "application/octet-stream");
}

TEST_F(ComposeTest, StagingChecksSizeNameAndType) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string name, type;
  };
  // Raw UTF-8 in a header counts as no header, so that name falls back to "attachment", while the
  // same letter percent-encoded is decoded. "%FF" decodes to a byte that isn't UTF-8 and becomes
  // the replacement character. A type with a parameter or an empty subtype falls back, and a valid
  // one keeps its capitals.
  const std::vector<Case> cases{
      {{}, "attachment", "application/octet-stream"},
      {{{"x-file-name", "caf%C3%A9.txt"}, {"x-file-type", ""}},
       "café.txt",
       "application/octet-stream"},
      {{{"x-file-name", "caf\xC3\xA9.txt"}, {"x-file-type", "text/plain; charset=x"}},
       "attachment",
       "application/octet-stream"},
      {{{"x-file-name", "%FF.txt"}, {"x-file-type", "Image/PNG"}}, "\xEF\xBF\xBD.txt", "Image/PNG"},
      {{{"x-file-type", "text/"}}, "attachment", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    Answer staged = stage({}, c.headers);
    ASSERT_TRUE(staged.ok) << staged.text;
    EXPECT_NE(staged.text.find("-0\",\"name\":" + core::json::quote(c.name) +
                               ",\"mimeType\":" + core::json::quote(c.type) + ",\"size\":0}"),
              std::string::npos)
        << staged.text;
  }
  EXPECT_EQ(call("stage_attachment", R"({"bytes":[1]})").text, "That file couldn't be read.");

  // Counted after the cases above have staged their files. Of the next two calls, the one exactly
  // at the limit adds a file and the one a byte over adds none, hence one more at the end.
  const std::size_t files = std::distance(std::filesystem::directory_iterator(state().outbox),
                                          std::filesystem::directory_iterator());
  EXPECT_TRUE(stage(std::vector<std::byte>(kStagedFileLimit), {}).ok);
  EXPECT_EQ(stage(std::vector<std::byte>(kStagedFileLimit + 1), {{"x-file-name", "big.iso"}}).text,
            "big.iso is too large to send. The limit is 25 MB.");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state().outbox),
                          std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(files + 1));
}

TEST_F(ComposeTest, DraftsAreSavedListedAndDeleted) {
  // The payload is deliberately not valid JSON: a draft's payload is stored as text and handed
  // back without being parsed.
  Answer first = call(
      "save_draft", R"({"accountId":1,"subject":"One","recipients":"Ann","payload":"{not json"})");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(call("save_draft",
                 "{\"id\":" + first.text +
                     R"(,"accountId":1,"subject":"One!","recipients":"Ann","payload":"{}"})")
                .text,
            first.text);
  // An id that no draft has isn't an error: the draft is created under that very id.
  EXPECT_EQ(
      call("save_draft", R"({"id":77,"accountId":1,"subject":"","recipients":"","payload":""})")
          .text,
      "77");
  EXPECT_EQ(call("save_draft", R"({"accountId":9,"subject":"","recipients":"","payload":""})").text,
            "Something went wrong. Try again.");
  EXPECT_EQ(
      call("save_draft", R"({"accountId":1,"subject":"a\rb","recipients":"","payload":""})").text,
      "Addresses, names and subjects can't hold line breaks or other control characters.");
  {
    auto writer = state().writer->lock();
    // Gives both drafts one known time, so the expected text can spell it out. With the times
    // equal, draft 77 must still come before the one saved first.
    writer->execute_batch("UPDATE drafts SET updated_at = 100");
  }
  Answer listed = call("list_drafts", "{}");
  EXPECT_EQ(listed.text,
            "[{\"id\":77,\"accountId\":1,\"subject\":\"\",\"recipients\":\"\",\"payload\":\"\","
            "\"updatedAt\":100},{\"id\":" +
                first.text +
                ",\"accountId\":1,\"subject\":\"One!\",\"recipients\":\"Ann\",\"payload\":\"{}\","
                "\"updatedAt\":100}]");
  EXPECT_EQ(call("delete_draft", R"({"id":77})").text, "null");
  EXPECT_EQ(call("delete_draft", R"({"id":77})").text, "null");
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 1);
  {
    auto writer = state().writer->lock();
    writer->execute_batch("DELETE FROM accounts WHERE id = 1");
  }
  EXPECT_EQ(call("list_drafts", "{}").text, "[]");
}

// A sync holds the writer for a whole batch; the page reloads these two on every change event.
TEST_F(ComposeTest, DraftsAndScheduledSendsAreListedWhileTheWriterIsHeld) {
  Answer saved =
      call("save_draft", R"({"accountId":1,"subject":"One","recipients":"Ann","payload":"{}"})");
  ASSERT_TRUE(saved.ok) << saved.text;
  // Declared outside the locked scope on purpose. The destructor of a future from `std::async`
  // waits for its task, so the writer has to be released first, or a list stuck on the lock would
  // hang the test instead of failing it.
  std::future<std::pair<std::string, std::string>> listed;
  bool answered = false;
  {
    auto writer = state().writer->lock();
    listed = std::async(std::launch::async, [this] {
      return std::pair(call("list_drafts", "{}").text, call("list_scheduled", "{}").text);
    });
    answered = listed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  ASSERT_TRUE(answered) << "the lists waited for the writer";
  auto [drafts, scheduled] = listed.get();
  EXPECT_NE(drafts.find("\"subject\":\"One\""), std::string::npos) << drafts;
  EXPECT_EQ(scheduled, "[]");
}

TEST_F(ComposeTest, ScheduledSendsAreListedAndOnlyUntriedSendsCancel) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Answer window = call("send_mail", draft(""));
  Answer eight = call("send_mail", draft(",\"sendAt\":" + std::to_string(now + 8)));
  Answer hour = call("send_mail", draft(",\"sendAt\":" + std::to_string(now + 3600)));
  Answer tried = call("send_mail", draft(",\"sendAt\":" + std::to_string(now + 7200)));
  {
    auto writer = state().writer->lock();
    // Marks the send as already tried. That alone keeps it out of the scheduled list, although it
    // is due in two hours, and makes it too late to cancel.
    writer->execute_batch("UPDATE ops SET attempts = 1 WHERE id = " + tried.text);
    // A move op is never a send, whatever id the page hands in.
    writer->execute_batch(
        "INSERT INTO ops (account_id, kind, payload) VALUES (1, 'move', "
        "'{\"kind\":\"move\",\"messages\":[],\"remove\":[],\"add\":[]}')");
  }
  EXPECT_EQ(call("list_scheduled", "{}").text,
            "[{\"id\":" + hour.text + ",\"accountId\":1,\"sendAt\":" + std::to_string(now + 3600) +
                ",\"subject\":\"Hi\",\"to\":[{\"name\":null,\"email\":\"ann@x.example\"}],"
                "\"failure\":null}]");
  const std::int64_t move = count("SELECT id FROM ops WHERE kind = 'move'");
  struct Case {
    std::string op, answer;
  };
  // The order matters: the hour-away send appears twice, and its second cancel answers false
  // because the first has already removed it. An op of another kind and an unknown id also answer
  // false rather than fail.
  for (const Case& c : std::vector<Case>{{window.text, "true"},
                                         {eight.text, "true"},
                                         {hour.text, "true"},
                                         {hour.text, "false"},
                                         {tried.text, "false"},
                                         {std::to_string(move), "false"},
                                         {"12345", "false"}}) {
    EXPECT_EQ(call("cancel_send", "{\"op\":" + c.op + "}").text, c.answer) << c.op;
  }
  // The tried send and the move op remain, so a refused cancel leaves its op in place.
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 2);
  EXPECT_EQ(
      call("cancel_send", R"({"op":"1"})").text,
      "invalid args `op` for command `cancel_send`: invalid type: string \"1\", expected i64");
}

}  // namespace
}  // namespace envelark::app

// The commands held against the page's own declaration of them (the schema the page build
// writes from its types): every argument object as the page sends it, and every answer the real
// command bodies give over a filled store, must fit. A key renamed or a value of another kind on
// either side fails here, naming the command and the key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app-ai/ai.h"
#include "app-desktop/toasts.h"
#include "app-desktop/updates.h"
#include "app-remote/remote.h"
#include "app-startup/schema_test_support.h"
#include "app/command_test_support.h"
#include "app/dispatcher.h"
#include "app/pending.h"

namespace envelark::app {
namespace {

using testing::SchemaChecker;

// The commands a store alone can't answer, left to the tests with real peers: signing in (OAuth,
// a mail server's password check), server discovery (DNS and HTTP), masked addresses (a JMAP
// server), a message's source and files (fetched from the server) and taking a saved file back,
// the AI switches and writing (the worker process), and choosing the default mail program and
// the update's restart (they change the desktop or replace the program).
const std::set<std::string, std::less<>> kNotRunHere{"add_account",
                                                     "reconnect_account",
                                                     "add_password_account",
                                                     "reconnect_with_password",
                                                     "find_mail_servers",
                                                     "list_masked",
                                                     "refresh_masked",
                                                     "create_masked",
                                                     "set_masked_state",
                                                     "raw_message",
                                                     "save_raw_message",
                                                     "save_attachment",
                                                     "undo_save",
                                                     "ai_set_feature",
                                                     "ai_remove_downloads",
                                                     "ai_set_gpu",
                                                     "ai_set_gpu_card",
                                                     "ai_warm",
                                                     "ai_cancel",
                                                     "ai_summarise",
                                                     "ai_draft_reply",
                                                     "ai_draft_new",
                                                     "choose_mail_app",
                                                     "restart_to_update"};

const SchemaChecker& page_contract() {
  static const SchemaChecker checker = [] {
    std::ifstream file(ENVELARK_COMMAND_SCHEMA);
    if (!file) throw std::runtime_error("the page build wrote no command schema");
    return SchemaChecker(parse_json(std::string(std::istreambuf_iterator<char>(file), {})));
  }();
  return checker;
}

std::string part_of(std::string_view command, std::string_view part) {
  return "#/definitions/Commands/properties/" + std::string(command) + "/properties/" +
         std::string(part);
}

std::string lines(const std::vector<std::string>& complaints) {
  std::string out;
  for (const std::string& line : complaints) out += "\n  " + line;
  return out;
}

// The commands the page declares.
std::set<std::string, std::less<>> declared_commands() {
  std::set<std::string, std::less<>> names;
  for (const JsonMember& member : *page_contract().at("#/definitions/Commands/properties").object())
    names.insert(member.name);
  return names;
}

TEST(CommandNames, ThePageDeclaresEveryCommandTheBackEndAnswers) {
  std::set<std::string, std::less<>> answered;
  for (std::string_view name : command_names())
    // Raw bytes, not an argument object: its answer is checked on its own below.
    if (name != "stage_attachment") answered.insert(std::string(name));
  EXPECT_EQ(declared_commands(), answered);
}

class Contract : public testing::CommandTest {
 protected:
  Contract() {
    // Files the commands write (autostart entries, downloads) stay in the test's folder.
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    app_.states().place(std::make_shared<Updates>());
    app_.states().place(std::make_shared<PendingOpen>());
    app_.states().place(std::make_shared<PendingCompose>());
    app_.states().place(std::make_shared<Toasts>());
    app_.states().place(std::make_shared<RemoteSettings>());
    app_.states().place(std::make_shared<Ai>(dir_.path()));
    sql("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
        "(1, 'Home', 'me@home.example', 'imap', 'h', 210, 0.12),"
        "(2, 'Work', 'me@work.example', 'fastmail', 'w', 30, 0.1);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
        "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Drafts', 'drafts', 'Drafts'),"
        "(3, 1, 'Sent', 'sent', 'Sent'), (4, 1, 'Archive', 'archive', 'Archive'),"
        "(5, 1, 'Trash', 'trash', 'Trash'), (6, 1, 'Receipts', 'custom', 'Receipts'),"
        "(7, 1, 'x-later', 'custom', 'SNOOZED'), (8, 2, 'INBOX', 'inbox', 'Inbox');"
        "INSERT INTO settings (key, value) VALUES ('your-name:1', 'Me Myself')");
    store::NewMessage first = message(1, "r1", "t1", 1000, 1);
    first.cc.push_back({"cc@x.example", "C"});
    first.attachments.push_back({"a.pdf", "application/pdf", 12, "b:2:r1", std::nullopt});
    first.has_attachments = true;
    first.rfc_id = "r1@sender.example";
    first.unsubscribe =
        store::Unsubscribe{std::nullopt, "mailto:leave@list.example", "https://list.example/leave"};
    store::NewMessage reply = message(1, "r2", "t1", 2000, 1);
    reply.sanitised_html = "<p>Your code is 482913</p>";
    reply.subject = "Your sign-in code";
    reply.text = "Your code is 482913";
    store::NewMessage web = message(1, "r3", "t3", 3000, 1);
    web.unsubscribe = store::Unsubscribe{std::nullopt, std::nullopt, "https://list.example/w"};
    web.flagged = true;
    store::NewMessage work = message(2, "w1", "w1", 1500, 8);
    store({first, reply, web, work});
    sql("INSERT INTO safety (message_id, score, tier, reasons, facts, link_checks) VALUES "
        "(1, 7, 'caution', '[\"new\"]', '{\"reply_to\":[\"r@x\"],\"list_id\":\"l.x\",\"auth\":"
        "{\"outcome\":\"proven\",\"passed\":[\"x\"]}}', "
        "'[{\"url\":\"https://a.example/\",\"shown\":\"b.example\",\"host\":\"a.example\"}]');"
        "INSERT INTO unsubscribed (sender, at) VALUES ('pat@sender.example', 77)");
  }

  // Calls `command` with `args` as the page sends them and answers its answer; the arguments
  // and the answer must both fit what the page declares.
  std::string run(std::string_view command, const std::string& args) {
    ran_.insert(std::string(command));
    std::vector<std::string> complaints =
        page_contract().check(parse_json(args), part_of(command, "args"));
    EXPECT_TRUE(complaints.empty())
        << command << " is sent arguments the page doesn't declare:" << lines(complaints)
        << "\narguments: " << args;
    Answer answer = call(std::string(command), args);
    EXPECT_TRUE(answer.ok) << command << " " << args << ": " << answer.text;
    if (!answer.ok) return "null";
    complaints = page_contract().check(parse_json(answer.text), part_of(command, "answer"));
    EXPECT_TRUE(complaints.empty())
        << command << " answers what the page doesn't declare:" << lines(complaints)
        << "\nanswer: " << answer.text;
    return answer.text;
  }
  std::string conversation(std::string_view remote_id) {
    return std::to_string(scalar("SELECT conversation_id FROM messages WHERE remote_id = '" +
                                 std::string(remote_id) + "'"));
  }
  std::string message_id(std::string_view remote_id) {
    return std::to_string(
        scalar("SELECT id FROM messages WHERE remote_id = '" + std::string(remote_id) + "'"));
  }

  std::set<std::string, std::less<>> ran_;
};

constexpr std::string_view kInbox = R"({"kind":"role","role":"inbox"})";

TEST_F(Contract, EveryAnswerTheStoreGivesFitsThePagesDeclaration) {
  const std::string first = conversation("r1"), web = conversation("r3");
  const std::string inbox(kInbox);

  // Accounts and the reading commands.
  run("list_accounts", "{}");
  run("update_account",
      R"({"accountId":1,"details":{"label":"Home","glyph":"house","hue":200,"chroma":0.1}})");
  run("sending_addresses", R"({"accountId":1})");
  run("list_folders", R"({"accountId":1})");
  for (std::string_view view : {kInbox, std::string_view(R"({"kind":"flagged"})"),
                                std::string_view(R"({"kind":"folder","id":1})")})
    run("list_conversations", R"({"view":)" + std::string(view) + R"(,"unreadOnly":false})");
  run("list_conversations", R"({"view":)" + inbox + R"(,"unreadOnly":true,"before":[5000,99]})");
  run("get_conversation", R"({"id":)" + first + "}");
  run("get_conversation", R"({"id":)" + web + "}");
  run("search", R"({"query":"Subject"})");
  run("suggest_people", R"({"query":"pa","accountId":null})");
  run("suggest_people", R"({"query":"cc","accountId":1})");
  run("storage_use", "{}");
  run("clear_storage", R"({"what":"senders"})");
  run("get_setting", R"({"key":"block_images"})");
  run("set_setting", R"({"key":"block_images","value":"on"})");
  run("get_setting", R"({"key":"block_images"})");
  run("set_setting", R"({"key":"block_images","value":null})");
  run("remote_images", "{}");
  run("remote_image_refusals", R"({"urls":["https://a.example/x.png","http://a.example/y.png"]})");
  run("account_notifications", R"({"accountId":1})");
  run("set_account_notifications", R"({"accountId":1,"on":false})");
  run("autostart_enabled", "{}");
  run("set_autostart", R"({"on":false})");

  // Message actions and their undo records, passed back as received.
  run("set_read", R"({"id":)" + first + R"(,"read":true})");
  run("set_flagged", R"({"id":)" + first + R"(,"flagged":true})");
  run("mark_folder_read", R"({"folderId":1})");
  std::string moved =
      run("move_to_role", R"({"id":)" + first + R"(,"view":)" + inbox + R"(,"role":"archive"})");
  run("undo_move", R"({"moved":)" + moved + "}");
  moved = run("move_to_folder", R"({"id":)" + first + R"(,"view":)" + inbox + R"(,"to":6})");
  run("undo_move", R"({"moved":)" + moved + "}");
  const std::string snoozed =
      run("snooze", R"({"id":)" + web + R"(,"view":)" + inbox + R"(,"until":4000})");
  run("undo_snooze", R"({"snoozed":)" + snoozed + "}");

  // Compose, drafts and scheduled sends.
  const std::string draft =
      R"({"accountId":1,"from":null,"to":[{"name":"Ann","email":"ann@x.example"}],"cc":[],)"
      R"("bcc":[],"subject":"Hi","text":"Hello","html":"<p>Hello</p>","attachments":[],)"
      R"("replyTo":)" +
      message_id("r1");
  const std::string op = run("send_mail", R"({"draft":)" + draft + "}}");
  run("cancel_send", R"({"op":)" + op + "}");
  run("send_mail", R"({"draft":)" + draft + R"(,"sendAt":4102444800}})");
  run("list_scheduled", "{}");
  const std::string saved = run(
      "save_draft",
      R"({"id":null,"accountId":1,"subject":"Plan","recipients":"Ann","payload":"{\"text\":\"x\"}"})");
  run("list_drafts", "{}");
  run("delete_draft", R"({"id":)" + saved + "}");
  Answer staged = testing::call_with(
      Call("stage_attachment",
           RawBody{{std::byte{'h'}, std::byte{'i'}},
                   {{"x-file-name", "notes.txt"}, {"x-file-type", "text%2Fplain"}}},
           &app_));
  ASSERT_TRUE(staged.ok) << staged.text;
  EXPECT_EQ(page_contract().check(parse_json(staged.text), "#/definitions/StagedFile"),
            std::vector<std::string>{})
      << staged.text;

  // Safety, list headers and the codes in mail.
  run("unsubscribe", R"({"messageId":)" + message_id("r3") + "}");
  run("unsubscribe", R"({"messageId":)" + message_id("r1") + "}");
  run("trust_sender", R"({"messageId":)" + message_id("r1") + "}");
  run("one_time_code", R"({"messageId":)" + message_id("r2") + "}");
  run("one_time_code", R"({"messageId":)" + message_id("r3") + "}");

  // The shell's slots, updates, the AI's state and sync.
  run("set_open_conversation", R"({"id":)" + first + "}");
  run("set_open_conversation", R"({"id":null})");
  run("take_pending_open", "{}");
  run("take_pending_compose", "{}");
  run("update_state", "{}");
  run("check_for_updates", "{}");
  run("update_ready", "{}");
  run("ai_status", "{}");
  run("search_meaning", R"({"query":"lunch plans"})");
  run("sync_now", "{}");
  run("cancel_sign_in", "{}");
  run("remove_account", R"({"accountId":2})");

  // Every command is run here or named as one that is not, never both.
  std::set<std::string, std::less<>> accounted = ran_;
  for (const std::string& name : kNotRunHere)
    EXPECT_FALSE(ran_.contains(name))
        << name << " is run here: take it off the list of those that are not";
  accounted.insert(kNotRunHere.begin(), kNotRunHere.end());
  EXPECT_EQ(accounted, declared_commands());
}

}  // namespace
}  // namespace envelark::app

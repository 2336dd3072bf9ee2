// The reading commands through the dispatcher, as the page calls them, over a store that two
// accounts' sync tasks filled from Dovecot; the attachment and source fetches go back to it, and
// the one-click unsubscribe goes to a local HTTPS server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/app_state.h"
#include "app/command_test_support.h"
#include "app/dispatcher.h"
#include "app/json_tree.h"
#include "app/runtime.h"
#include "app/test_shell.h"
#include "http_peer.h"
#include "mail-store/json_columns.h"
#include "mail-store/schema.h"
#include "mail-store/test_support.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "net/base64.h"
#include "net/http.h"
#include "peers.h"
#include "platform/memory_credentials.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Alice's inbox gets three later messages too, so a first page of 100 takes 97 of these and leaves
// 8. With 97 or fewer the page would no longer end inside the run.
constexpr int kTies = 105;  // more than a page, all sent in the same second
// 614,400 bytes, well past the 524,288 at which the shown source is cut.
constexpr std::size_t kBigSource = 600 * 1024;

// Ends after the last header line without the blank line, so callers can add further headers. They
// have to write the empty line before the body themselves.
std::string header_block(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& date, const std::string& id) {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nDate: " + date +
         "\r\nMessage-ID: <" + id + "@example.org>\r\nMIME-Version: 1.0\r\n";
}

// Base64 in lines of 76 characters, as mail carries it.
std::string wrapped(const std::string& text) {
  std::string lines;
  // The last piece may be shorter: 3000 bytes make 4000 base64 characters, which is 52 full lines
  // and one of 48. An empty text gives no lines at all.
  for (std::size_t at = 0; at < text.size(); at += 76) lines += text.substr(at, 76) + "\r\n";
  return lines;
}

// Gives the delivered files of a folder, in delivery order, these arrival times: the server
// reports a file's time as the message's INTERNALDATE, which the sync stores as its time.
void set_arrival_times(const std::string& maildir, const std::vector<std::int64_t>& times) {
  // Has to run before the accounts sync, because Dovecot moves messages out of new once a client
  // opens the mailbox.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(maildir + "/new")) files.push_back(entry.path());
  // A directory is listed in no particular order; sorting by file name is what lines the files up
  // with the times.
  std::sort(files.begin(), files.end());
  // Stops here on a mismatch, since the loop indexes times by file. The assertion returns from
  // this function alone, and the caller goes on.
  ASSERT_EQ(files.size(), times.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Access time first, then modification time, both in whole seconds.
    const struct timespec both[2] = {{times[i], 0}, {times[i], 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files[i].c_str(), both, 0), 0);
  }
}

// Everything the tests share: the servers, the synced store and the application around it.
struct World {
  // Members are destroyed in reverse order, so the application goes before the runtime and shell
  // it refers to, and the servers and the directory outlast them all. The passwords are the ones
  // saved for the accounts in the constructor.
  peers::Dovecot dovecot{peers::Dovecot::Options{{{"alice", "secret"}, {"bob", "hidden"}}}};
  peers::HttpPeer lists;
  store::testing::TempDir dir;
  FakeShell shell;
  Runtime runtime{2, 1};
  App app{build_app_context(), shell, runtime};
  std::shared_ptr<AppState> state;
  std::string attachment;  // the original bytes
  std::string big;         // the big message's source as delivered
  // Stays false when the wait in the constructor runs out. A constructor can't return a failure,
  // so SetUp checks this before each test.
  bool synced = false;

  // Delivers the mail and sets its arrival times first, then opens the store, adds the accounts
  // and starts their syncs, and at last waits until everything has arrived.
  World() {
    // A fixed seed gives the same bytes on every run. They range over all byte values, so a save
    // that treated them as text would be noticed.
    std::mt19937 random(5);
    for (int i = 0; i < 3000; ++i) attachment += static_cast<char>(random() & 0xFF);
    const std::string date = "Tue, 01 Dec 2026 10:00:00 +0000";
    std::vector<std::string> alice;
    for (int i = 0; i < kTies; ++i)
      alice.push_back(header_block("Pat <pat@example.org>", "alice@example.org",
                                   "Tie " + std::to_string(i), date, "tie" + std::to_string(i)) +
                      "Content-Type: text/plain\r\n\r\nSame second.\r\n");
    // The one message with an attachment. Lookups further down count on that when they join
    // attachments without naming a file.
    alice.push_back(header_block("Ann Lee <ann@example.org>", "alice@example.org",
                                 "Quarterly budget figures", "Wed, 02 Dec 2026 09:00:00 +0000",
                                 "budget") +
                    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                    "Content-Type: text/plain\r\n\r\nThe numbers are attached.\r\n--b\r\n"
                    "Content-Type: application/octet-stream; name=\"figures.bin\"\r\n"
                    "Content-Disposition: attachment; filename=\"figures.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                    wrapped(net::base64_encode(attachment)) + "--b--\r\n");
    big = header_block("Bulk <bulk@example.org>", "alice@example.org", "A long letter",
                       "Wed, 02 Dec 2026 08:00:00 +0000", "big") +
          "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    while (big.size() < kBigSource) big += "Line of a long letter, \xC3\xA9t\xC3\xA9 included.\r\n";
    alice.push_back(big);
    // Offers both an HTTPS address and a mailto address, with the header that permits a one-click
    // POST. The mixed case in the sender's address is there to show that it is stored in lower
    // case.
    alice.push_back(header_block("News <News@Lists.Example>", "alice@example.org", "Weekly news",
                                 "Wed, 02 Dec 2026 07:00:00 +0000", "news") +
                    "List-Unsubscribe: <" + lists.base_url() +
                    "/leave>, <mailto:leave@lists.example>\r\nList-Unsubscribe-Post: "
                    "List-Unsubscribe=One-Click\r\nContent-Type: text/plain\r\n\r\nNews.\r\n");
    dovecot.deliver("alice", "INBOX", alice);
    // Follows the order of delivery: the ties, then budget, big and news. The times agree with the
    // Date headers, so the budget message is the newest of alice's.
    std::vector<std::int64_t> times(kTies, 1796119200);
    times.insert(times.end(), {1796202000, 1796198400, 1796194800});
    set_arrival_times(dovecot.maildir("alice", "INBOX"), times);
    dovecot.deliver("bob", "INBOX",
                    {header_block("Ann Lee <ann@example.org>", "bob@example.org", "Hello Bob",
                                  "Thu, 03 Dec 2026 09:00:00 +0000", "bob1") +
                     "Content-Type: text/plain\r\n\r\nHi.\r\n"});
    set_arrival_times(dovecot.maildir("bob", "INBOX"), {1796288400});
    lists.script("/leave", {200, {}, "ok"});

    store::StoreConnections store = store::open_store(dir.path() / "mail.db");
    state =
        std::make_shared<AppState>(std::move(store.writer), std::move(store.reader), dir.path());
    app.states().place(state);
    // The client takes nothing but HTTPS, and the local server's certificate is vouched for by its
    // own authority, which has to be named here for the request to go through.
    net::HttpOptions http;
    http.https_only = true;
    http.extra_ca_file = lists.ca_file();
    app.states().place(std::make_shared<net::HttpClient>(http));
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    // Set before any sync starts, because the tasks get the passwords from here to log in.
    state->sync->credentials = credentials;
    const std::pair<int, const char*> users[] = {{1, "alice"}, {2, "bob"}};
    for (const auto& [id, user] : users) {
      // The user name is stored with the server addresses. These tests send no mail, so nothing
      // connects to the SMTP address.
      const std::string servers =
          store::write_servers_json({dovecot.imap_address(), "smtp://127.0.0.1:1", user});
      // The lock is a temporary and is let go at the end of this statement, before the sync that
      // needs the account row and the writer is started.
      state->writer->lock()
          ->prepare(
              "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma, servers) "
              "VALUES (?1, ?2, ?3, 'imap', 'g', 1, 0.1, ?4)")
          .bind_all(std::int64_t{id}, std::string(user), std::string(user) + "@example.org",
                    servers)
          .run();
      EXPECT_TRUE(sync::save_password(*credentials, id, id == 1 ? "secret" : "hidden"));
      sync::start_account_sync(state->sync, runtime.executor(), id);
    }
    // The steady clock isn't moved by changes to the system time, so the limit stays at 60
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool done = false;
      {
        // Held just for the two counts. Kept during the sleep, it would block the syncs from
        // storing the very messages this loop waits for.
        auto writer = state->writer->lock();
        // 105 ties, alice's three others and bob's one make 109 messages. The sent folder of both
        // accounts is awaited as well, so the folder lists are there before a test reads them.
        done = store::testing::scalar_int(*writer, "SELECT count(*) FROM messages") == kTies + 4 &&
               store::testing::scalar_int(*writer,
                                          "SELECT count(*) FROM folders WHERE role = 'sent'") == 2;
      }
      if (done) {
        synced = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Runs before any member is destroyed, so the syncs are told to stop while the runtime, the
  // store and the servers still exist.
  ~World() {
    sync::stop_account_sync(*state->sync, 1);
    sync::stop_account_sync(*state->sync, 2);
  }
};

// All tests share one World, because filling it means syncing two accounts. What one test changes
// stays for the next, so they avoid altering the counts others rely on, and tests that save files
// use separate home directories.
class ReadingOnDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // A fatal failure in SetUp skips the test body, so the tests can take the full set of messages
  // for granted.
  void SetUp() override { ASSERT_TRUE(world_->synced) << "the accounts didn't sync in time"; }

  Answer call(std::string name, std::string_view json) {
    return testing::call_command(world_->app, std::move(name), json);
  }
  // A refused command marks the test as failed but doesn't stop it, and gives back an empty value.
  // Callers therefore check array() before they use the rows.
  Json ok(std::string name, std::string_view json) {
    Answer answer = call(name, json);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? parse_json(answer.text) : Json{};
  }
  static std::string text(const Json& object, std::string_view key) {
    const Json* value = core::json::find(object, key).value;
    return value && value->string() ? *value->string() : std::string("<none>");
  }
  // The key has to be present, as the result of the lookup is used without a check.
  static std::int64_t number(const Json& object, std::string_view key) {
    return json_to_i64(*core::json::find(object, key).value);
  }
  // Takes the writer for one query and lets it go on return. Don't call it while holding the
  // writer.
  std::int64_t scalar(const std::string& sql) {
    auto writer = world_->state->writer->lock();
    return store::testing::scalar_int(*writer, sql);
  }
  std::vector<std::string> subjects(const Json& rows) {
    std::vector<std::string> found;
    if (rows.array())
      for (const Json& row : *rows.array()) found.push_back(text(row, "subject"));
    return found;
  }

  static World* world_;
};
World* ReadingOnDovecot::world_ = nullptr;

TEST_F(ReadingOnDovecot, ListsPageAcrossTiesAndMergeBothAccountsInboxes) {
  // The syncs create the folders, so their ids aren't known beforehand and have to be looked up.
  const std::int64_t inbox =
      scalar("SELECT id FROM folders WHERE account_id = 1 AND role = 'inbox'");
  // The outer object is left open on purpose: each call appends unreadOnly, a cursor if it has
  // one, and the closing brace.
  const std::string view = R"({"view":{"kind":"folder","id":)" + std::to_string(inbox) + "}";
  Json first = ok("list_conversations", view + R"(,"unreadOnly":false})");
  ASSERT_TRUE(first.array());
  ASSERT_EQ(first.array()->size(), 100u);
  // The page ends inside the run of conversations that share one time; the cursor's id splits it.
  constexpr std::int64_t kTieTime = 1796119200;
  EXPECT_EQ(number(first.array()->back(), "lastAt"), kTieTime);
  std::set<std::int64_t> ids;
  Json page = first;
  // Runs until a page comes back empty, here after 100 and 8 rows. The limit of five keeps a
  // cursor that doesn't advance from looping forever.
  for (int pages = 0; page.array() && !page.array()->empty() && pages < 5; ++pages) {
    // insert() reports false for an id already seen, so a row repeated on a later page fails at
    // once.
    for (const Json& row : *page.array()) EXPECT_TRUE(ids.insert(number(row, "id")).second);
    const Json& last = page.array()->back();
    page = ok("list_conversations", view + R"(,"unreadOnly":false,"before":[)" +
                                        std::to_string(number(last, "lastAt")) + "," +
                                        std::to_string(number(last, "id")) + "]}");
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTies + 3));

  Json role =
      ok("list_conversations", R"({"view":{"kind":"role","role":"inbox"},"unreadOnly":true})");
  ASSERT_TRUE(role.array());
  ASSERT_EQ(role.array()->size(), 100u);
  // Bob's message is the newest of both inboxes and alice's budget mail the next, so the merged
  // list is sorted by time and not grouped by account.
  EXPECT_EQ(text(role.array()->at(0), "subject"), "Hello Bob");
  EXPECT_EQ(number(role.array()->at(0), "accountId"), 2);
  EXPECT_EQ(text(role.array()->at(1), "subject"), "Quarterly budget figures");
  EXPECT_EQ(*core::json::find(role.array()->at(1), "hasAttachments").value->boolean(), true);

  Json folders = ok("list_folders", R"({"accountId":1})");
  ASSERT_TRUE(folders.array() && !folders.array()->empty());
  EXPECT_EQ(text(folders.array()->front(), "role"), "inbox");
  // Counts alice's 108 messages without bob's, and holds as long as no test marks one as read.
  EXPECT_EQ(number(folders.array()->front(), "unread"), kTies + 3);
}

TEST_F(ReadingOnDovecot, SearchesWithOperatorsAndQuotesAndSuggestsPeople) {
  using Subjects = std::vector<std::string>;
  // Ann wrote to both accounts, so the operator alone would also find Hello Bob; the word budget
  // leaves one.
  EXPECT_EQ(subjects(ok("search", R"({"query":"from:ann budget"})")),
            Subjects{"Quarterly budget figures"});
  // The quoted words stand next to each other in the body, not in the subject, so this reaches the
  // synced text.
  EXPECT_EQ(subjects(ok("search", R"({"query":"\"numbers are\" has:attachment"})")),
            Subjects{"Quarterly budget figures"});
  EXPECT_EQ(subjects(ok("search", R"({"query":"from:ann"})")),
            (Subjects{"Hello Bob", "Quarterly budget figures"}));
  // Neither the bracket nor the quote is closed. The search must still answer with an empty list
  // rather than fail on the syntax.
  EXPECT_EQ(ok("search", R"({"query":"NEAR( \"OR"})").array()->size(), 0u);
  // All 109 messages are unread, but an answer holds no more than 100.
  EXPECT_EQ(ok("search", R"({"query":"is:unread"})").array()->size(), 100u);
  Json people = ok("suggest_people", R"({"query":"ann","accountId":1})");
  ASSERT_TRUE(people.array());
  ASSERT_EQ(people.array()->size(), 1u);
  EXPECT_EQ(text(people.array()->front(), "email"), "ann@example.org");
  EXPECT_EQ(text(people.array()->front(), "name"), "Ann Lee");
}

TEST_F(ReadingOnDovecot, AnAttachmentIsSavedByteForByteAndTakenBack) {
  // Downloads is looked for under HOME, which now points into the temporary directory.
  // XDG_CONFIG_HOME is removed so that a setting of the machine can't lead the files elsewhere.
  const fs::path home = world_->dir.path() / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  const std::int64_t id = scalar("SELECT id FROM attachments WHERE name = 'figures.bin'");
  Json conversation = ok("get_conversation",
                         R"({"id":)" +
                             std::to_string(scalar("SELECT conversation_id FROM messages m JOIN "
                                                   "attachments a ON a.message_id = m.id")) +
                             "}");
  ASSERT_TRUE(conversation.array() && conversation.array()->size() == 1);
  // Position 0 means the body begins with this text, whatever line break follows it.
  EXPECT_EQ(text(conversation.array()->front(), "bodyText").find("The numbers are attached."), 0u);

  // The second save finds the name taken and gets "(1)" before the extension, so the first file
  // isn't overwritten. Both must hold the decoded bytes.
  for (const char* expected : {"figures.bin", "figures (1).bin"}) {
    Answer saved = call("save_attachment", R"({"id":)" + std::to_string(id) + "}");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, core::json::quote(expected));
    EXPECT_EQ(peers::read_file((home / "Downloads" / expected).string()), world_->attachment);
  }
  // Takes back the latest save alone; the first file has to remain.
  EXPECT_TRUE(call("undo_save", "{}").ok);
  EXPECT_FALSE(fs::exists(home / "Downloads" / "figures (1).bin"));
  EXPECT_TRUE(fs::exists(home / "Downloads" / "figures.bin"));
  EXPECT_EQ(call("save_attachment", R"({"id":999999})").text,
            "That attachment isn't available any more.");
}

TEST_F(ReadingOnDovecot, TheSourceIsCutAt512KiBAndSavedWhole) {
  const std::int64_t id = scalar("SELECT id FROM messages WHERE subject = 'A long letter'");
  Json source = ok("raw_message", R"({"id":)" + std::to_string(id) + "}");
  // Reports the full size of the message, not the length of the shortened text.
  EXPECT_EQ(number(source, "size"), static_cast<std::int64_t>(world_->big.size()));
  EXPECT_EQ(*core::json::find(source, "cut").value->boolean(), true);
  const std::string shown = text(source, "text");
  // Compares up to 288 bytes before the limit, which leaves the end open, where the cut may split
  // a character.
  EXPECT_EQ(shown.substr(0, 524'000), world_->big.substr(0, 524'000));
  // A replacement character is three bytes long, so one written for the single leftover byte of a
  // split é would add two.
  EXPECT_LE(shown.size(), 524'288u + 2);

  const fs::path home = world_->dir.path() / "home2";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // The file takes its name from the subject. It must match the delivered source to the last byte,
  // past the point where the shown text was cut.
  Answer saved = call("save_raw_message", R"({"id":)" + std::to_string(id) + "}");
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.text, R"("A long letter.eml")");
  EXPECT_EQ(peers::read_file((home / "Downloads" / "A long letter.eml").string()), world_->big);
  EXPECT_EQ(call("raw_message", R"({"id":424242})").text, "That email isn't available any more.");
}

TEST_F(ReadingOnDovecot, OneClickUnsubscribePostsTheExactBody) {
  const std::int64_t id = scalar("SELECT id FROM messages WHERE subject = 'Weekly news'");
  Answer answer = call("unsubscribe", R"({"messageId":)" + std::to_string(id) + "}");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"({"kind":"done"})");
  const std::string request = world_->lists.last_request("/leave");
  EXPECT_TRUE(request.starts_with("POST /leave HTTP/1.1\r\n")) << request;
  // The server writes the header lines as it parsed them, each ended by a line feed.
  EXPECT_NE(request.find("\nContent-Type: application/x-www-form-urlencoded\n"), std::string::npos)
      << request;
  // The body directly follows the blank line and nothing comes after it, not even a line break.
  EXPECT_TRUE(request.ends_with("\n\nList-Unsubscribe=One-Click")) << request;
  EXPECT_EQ(scalar("SELECT count(*) FROM unsubscribed WHERE sender = 'news@lists.example'"), 1);
  // The mailto address in the same header stays unused, and the request leaves no row in ops.
  EXPECT_EQ(scalar("SELECT count(*) FROM ops"), 0);
  Json conversation =
      ok("get_conversation",
         R"({"id":)" +
             std::to_string(
                 scalar("SELECT conversation_id FROM messages WHERE subject = 'Weekly news'")) +
             "}");
  ASSERT_TRUE(conversation.array() && !conversation.array()->empty());
  // The answer was recorded under the sender, and reading the conversation again must show it.
  EXPECT_FALSE(core::json::find(conversation.array()->front(), "unsubscribedAt").value->is_null());
}

TEST_F(ReadingOnDovecot, StorageUseAndBothClears) {
  Json use = ok("storage_use", "{}");
  EXPECT_GT(json_to_u64(*core::json::find(use, "mail").value), 0u);
  EXPECT_GT(json_to_u64(*core::json::find(use, "search").value), 0u);
  const Json* accounts = core::json::find(use, "accounts").value;
  ASSERT_TRUE(accounts && accounts->array() && accounts->array()->size() == 2);
  // Adds up both accounts, so the check doesn't depend on the order in which they are listed.
  EXPECT_EQ(number(accounts->array()->at(0), "emails") + number(accounts->array()->at(1), "emails"),
            kTies + 4);
  fs::create_directories(world_->state->parts);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the clear runs. The folder itself must be gone afterwards.
  std::ofstream(world_->state->parts / "cached") << "x";
  EXPECT_TRUE(call("clear_storage", R"({"what":"pictures"})").ok);
  EXPECT_FALSE(fs::exists(world_->state->parts));
  // Puts in a row directly, so that the clear has something to remove. The writer is free again
  // when the statement ends, before the command runs.
  world_->state->writer->lock()->execute_batch(
      "INSERT INTO sender_logos (domain, image, updated_at, kind) VALUES ('a.example', x'00', 1, "
      "'bimi')");
  EXPECT_TRUE(call("clear_storage", R"({"what":"senders"})").ok);
  EXPECT_EQ(scalar("SELECT count(*) FROM sender_logos"), 0);
}

}  // namespace
}  // namespace envelark::app

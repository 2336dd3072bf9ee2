// The message actions and sends through the dispatcher, carried to a real Dovecot and SMTP
// server by the account's sync task: what the server holds afterwards is what counts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app-mail/compose.h"
#include "app-mail/shared_limits.h"
#include "app/command_test.h"
#include "mail-store/json_columns.h"
#include "mail-store/test_support.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "peers.h"
#include "platform/memory_credentials.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;
using store::testing::scalar_int;

// A message as the server's Maildir holds it: its file name's flags and its text.
struct StoredMail {
  std::string flags;  // the letters after ":2," (S seen, F flagged)
  std::string text;
};

// Both directories are read because a Maildir keeps fresh deliveries in new and moves them to cur
// once a client has picked them up. A directory that doesn't exist sets ec and gives an iterator
// already at its end, so a mailbox not yet made counts as empty instead of throwing.
std::vector<StoredMail> maildir_mail(const std::string& folder) {
  std::vector<StoredMail> found;
  for (const char* part : {"new", "cur"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/" + part, ec)) {
      const std::string name = entry.path().filename().string();
      // A name ending in ":2,FS" gives "FS": the three characters of the marker are skipped. A
      // name without the marker, as is usual in new, gives no flags.
      const std::size_t info = name.find(":2,");
      found.push_back({info == std::string::npos ? "" : name.substr(info + 3),
                       peers::read_file(entry.path().string())});
    }
  }
  return found;
}

// Polls every 50 ms and tests the condition before the deadline, so it is tried at least once, and
// once more after the last sleep. The steady clock keeps the limit right when the system time is
// changed.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Whole seconds, cut off rather than rounded, on the system clock, because the snooze and send
// times given to the commands are compared with it.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A store with one account on the Dovecot and the sink, and no sync task yet.
class DovecotAccount : public CommandTest {
 protected:
  // The mail is on the server before any sync can start. The account row gets the fixed id 1,
  // which the drafts, the saved password and the sync task all refer to.
  void SetUp() override {
    dovecot_.save("alice", "INBOX",
                  "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: Plans\r\n"
                  "Message-ID: <plans@example.org>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
                  "\r\nShall we?\r\n");
    AppState& state = place_state();
    auto writer = state.writer->lock();
    writer
        ->prepare(
            "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma, servers) "
            "VALUES (1, 'Home', 'alice@example.org', 'imap', 'h', 1, 1, ?1)")
        .bind(1, store::write_servers_json({dovecot_.imap_address(), sink_.address(), "alice"}))
        .run();
  }
  AppState& state() { return app_.states().get<AppState>(); }
  // The writer is held for this one query and released on return, so a test that polls with it
  // leaves the sync task room to write in between.
  std::int64_t count(const std::string& sql) {
    auto writer = state().writer->lock();
    return scalar_int(*writer, sql);
  }
  std::vector<StoredMail> on_server(const std::string& mailbox) {
    return maildir_mail(dovecot_.maildir("alice", mailbox));
  }
  // The extra fields go inside the draft object, straight after the text, so they must be empty or
  // begin with a comma, as in ,"sendAt":0. Nothing is escaped, so a subject must not hold quotes
  // or backslashes.
  std::string draft(std::string_view subject, std::string_view fields) {
    return R"({"draft":{"accountId":1,"to":[{"name":"Bob","email":"bob@example.net"}],"cc":[],)"
           R"("subject":")" +
           std::string(subject) + R"(","text":"Body of )" + std::string(subject) + "\"" +
           std::string(fields) + "}}";
  }
  // How many messages the sink received whose text holds `needle`.
  std::size_t received(std::string_view needle) {
    std::size_t n = 0;
    // Adds one for a message however often it holds the needle: a draft's subject appears in both
    // its header and its body.
    for (const std::string& message : sink_.messages())
      n += message.find(needle) != std::string::npos;
    return n;
  }
  std::size_t filed_in_sent(std::string_view needle) {
    std::size_t n = 0;
    for (const StoredMail& mail : on_server("Sent"))
      n += mail.text.find(needle) != std::string::npos;
    return n;
  }

  peers::Dovecot dovecot_;
  peers::SmtpSink sink_{{peers::SmtpSink::Mode::Plain}};
};

// The same with the account's sync task running in this process, past its first sync.
class OnDovecot : public DovecotAccount {
 protected:
  void SetUp() override {
    DovecotAccount::SetUp();
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    // The password is stored and the credentials put in place before the task starts, since from
    // then on it runs alongside the test.
    ASSERT_TRUE(sync::save_password(*credentials, 1, "secret"));
    state().sync->credentials = credentials;
    sync::start_account_sync(state().sync, runtime_.executor(), 1);
    // The conversation's id can be read once the first sync has stored the mail. The store holds
    // this one conversation, so the query needs no condition.
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM messages") == 1; }, 30s));
    conversation_ = count("SELECT id FROM conversations");
  }
  void TearDown() override {
    // The task is stopped first, so that it isn't left working on the state while the base class
    // takes the fixture down.
    sync::stop_account_sync(*app_.states().get<AppState>().sync, 1);
    CommandTest::TearDown();
  }
  // The fields follow the id's comma, so at least one is needed and it must not begin with a
  // comma, unlike those of draft.
  std::string args(std::string_view fields) {
    return "{\"id\":" + std::to_string(conversation_) + "," + std::string(fields) + "}";
  }
  std::int64_t conversation_ = 0;
};

TEST_F(OnDovecot, ArchiveAndItsUndoReachTheServer) {
  Answer moved =
      call("move_to_role", args(R"("view":{"kind":"role","role":"inbox"},"role":"archive")"));
  ASSERT_TRUE(moved.ok) << moved.text;
  EXPECT_TRUE(eventually(
      [&] { return on_server("INBOX").empty() && on_server("Archive").size() == 1; }, 20s));
  // The reply to the move is itself the undo record and is passed back unchanged. The server has
  // already filed the mail in Archive by now, so the undo has to bring it back there too.
  EXPECT_EQ(call("undo_move", "{\"moved\":" + moved.text + "}").text, "null");
  EXPECT_TRUE(eventually(
      [&] { return on_server("INBOX").size() == 1 && on_server("Archive").empty(); }, 20s));
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM ops") == 0; }, 20s));
}

TEST_F(OnDovecot, FlagAndReadReachTheServer) {
  EXPECT_EQ(call("set_flagged", args(R"("flagged":true)")).text, "null");
  EXPECT_EQ(call("set_read", args(R"("read":true)")).text, "null");
  EXPECT_TRUE(eventually(
      [&] {
        auto inbox = on_server("INBOX");
        // Maildir keeps its flag letters in alphabetical order, so flagged and read is "FS"
        // whichever was set first.
        return inbox.size() == 1 && inbox[0].flags == "FS";
      },
      20s));
  // Cleared after both flags were seen on the server, so that the second half proves their removal
  // and not that they never arrived.
  EXPECT_EQ(call("set_read", args(R"("read":false)")).text, "null");
  EXPECT_EQ(call("set_flagged", args(R"("flagged":false)")).text, "null");
  EXPECT_TRUE(eventually(
      [&] {
        auto inbox = on_server("INBOX");
        return inbox.size() == 1 && inbox[0].flags.empty();
      },
      20s));
}

// The Snoozed folder is made on the server; two seconds later the mail is back, unread.
TEST_F(OnDovecot, ASnoozedConversationComesBackUnread) {
  // The mail is made read first, or finding it unread on its return would prove nothing. The wait
  // for an empty queue keeps that change from using up the two seconds of the snooze.
  EXPECT_EQ(call("set_read", args(R"("read":true)")).text, "null");
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM ops") == 0; }, 20s));
  const std::int64_t until = unix_now() + 2;
  Answer snoozed = call(
      "snooze",
      args("\"view\":{\"kind\":\"role\",\"role\":\"inbox\"},\"until\":" + std::to_string(until)));
  ASSERT_TRUE(snoozed.ok) << snoozed.text;
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE name = 'Snoozed' AND role = 'custom'"), 1);
  EXPECT_TRUE(eventually([&] { return on_server("INBOX").empty(); }, 20s));
  // With until at 1002, an empty inbox seen at 1002 passes and one seen at 1003 fails.
  EXPECT_LE(unix_now(), until) << "the move into Snoozed came too late to be seen";
  EXPECT_TRUE(eventually(
      [&] {
        auto inbox = on_server("INBOX");
        // Just the S flag is looked for, so other flags on the returned mail don't matter.
        return inbox.size() == 1 && inbox[0].flags.find('S') == std::string::npos;
      },
      20s));
  // Together with the check before the return, this pins the mail's absence to the time up to
  // until: it must not come back early.
  EXPECT_GE(unix_now(), until);
  EXPECT_TRUE(on_server("Snoozed").empty());
  EXPECT_TRUE(
      eventually([&] { return count("SELECT unread_count FROM conversations") == 1; }, 20s));
  // Too late to take back now.
  EXPECT_EQ(call("undo_snooze", "{\"snoozed\":" + snoozed.text + "}").text, "false");
}

// One send taken back within its undo window, one left alone, one at a chosen time.
TEST_F(OnDovecot, SendsGoOnceAfterTheirWindowOrAtTheirTime) {
  // Taken before the first send, so the waits below are measured from no later than the moment the
  // sends were queued.
  const auto start = std::chrono::steady_clock::now();
  Answer taken_back = call("send_mail", draft("Taken back", ""));
  Answer left = call("send_mail", draft("Left alone", ""));
  // Fourteen seconds lies beyond the nine that the undo window is checked against, so the chosen
  // time is what holds this send back.
  const std::int64_t at = unix_now() + 14;
  Answer scheduled = call("send_mail", draft("Scheduled", ",\"sendAt\":" + std::to_string(at)));
  ASSERT_TRUE(taken_back.ok && left.ok && scheduled.ok) << taken_back.text << left.text;
  EXPECT_NE(call("list_scheduled", "{}").text.find("\"id\":" + scheduled.text), std::string::npos);

  // At five seconds both sends are still waiting, which the empty sink confirms after the cancel.
  std::this_thread::sleep_until(start + 5s);
  EXPECT_EQ(call("cancel_send", "{\"op\":" + taken_back.text + "}").text, "true");
  EXPECT_TRUE(sink_.messages().empty());

  EXPECT_TRUE(eventually([&] { return received("Left alone") == 1; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_TRUE(eventually([&] { return filed_in_sent("Left alone") == 1; }, 20s));
  EXPECT_TRUE(eventually([&] { return received("Scheduled") == 1; }, 30s));
  EXPECT_GE(unix_now(), at);
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM ops") == 0; }, 20s));
  // A duplicate would arrive after the first copy, so the exact counts are taken again after a
  // pause with the queue already empty.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(received("Taken back"), 0u);
  EXPECT_EQ(received("Left alone"), 1u);
  EXPECT_EQ(received("Scheduled"), 1u);
  EXPECT_EQ(filed_in_sent("Left alone"), 1u);
  EXPECT_EQ(filed_in_sent("Taken back"), 0u);
  EXPECT_EQ(call("cancel_send", "{\"op\":" + left.text + "}").text, "false");
}

TEST_F(OnDovecot, AFileOfTheLimitIsSentAndOneByteMoreIsRefused) {
  std::vector<std::byte> bytes(kStagedFileLimit, std::byte{'a'});
  Answer staged = call_with(Call(
      "stage_attachment",
      RawBody{bytes, {{"x-file-name", "big.bin"}, {"x-file-type", "application/octet-stream"}}},
      &app_));
  ASSERT_TRUE(staged.ok) << staged.text;
  // The same bytes plus one, so the two calls sit on either side of the limit.
  bytes.push_back(std::byte{'a'});
  EXPECT_EQ(
      call_with(Call("stage_attachment", RawBody{bytes, {{"x-file-name", "big.bin"}}}, &app_)).text,
      "big.bin is too large to send. The limit is 25 MB.");
  Answer sent =
      call("send_mail", draft("Big", ",\"sendAt\":0,\"attachments\":[" + staged.text + "]"));
  ASSERT_TRUE(sent.ok) << sent.text;
  // The op goes once the server has answered for the whole message, and it is filed in Sent.
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM ops") == 0; }, 90s));
  const std::vector<std::string> messages = sink_.messages();
  // Stops the test here on a wrong count, since back() on an empty list is undefined.
  ASSERT_EQ(messages.size(), 1u);
  // Headers and encoding add to the file's size, so a message no larger than the limit would mean
  // that part of the file was lost.
  EXPECT_GT(messages.back().size(), kStagedFileLimit);
  EXPECT_NE(messages.back().find("big.bin"), std::string::npos);
  EXPECT_EQ(filed_in_sent("Subject: Big"), 1u);
}

// The program is killed while a send waits out its undo window: started again, it sends the
// message once, after the window, and never a second time.
TEST_F(DovecotAccount, ASendQueuedBeforeAKillGoesOnceAfterTheRestart) {
  // Each runner is a separate process on the same mail.db the test uses, so a send queued through
  // the dispatcher is there for it to pick up.
  auto runner = [&](bool keep) {
    std::vector<std::string> argv{ENVELARK_SYNC_RUNNER, (dir_ / "mail.db").string(),
                                  dovecot_.imap_address(), "alice", "secret"};
    if (keep) argv.push_back("keep");
    return std::make_unique<peers::Process>(argv, (dir_ / "runner.out").string(), true);
  };
  // A first sync in its own process learns the account's folders.
  {
    auto first = runner(false);
    std::string line;
    // Other lines are read past until the wanted one comes or 30 seconds are over; the assertion
    // then tells the two endings apart.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         line != "up-to-date" && std::chrono::steady_clock::now() < deadline;)
      line = first->read_line(1s);
    ASSERT_EQ(line, "up-to-date");
  }
  const auto queued_at = std::chrono::steady_clock::now();
  Answer sent = call("send_mail", draft("Across a restart", ""));
  ASSERT_TRUE(sent.ok) << sent.text;
  {
    auto killed = runner(true);
    // Four seconds is inside the undo window, so the kill lands while the send is still waiting.
    // The checks that follow show that nothing went out and that the op outlived the process.
    std::this_thread::sleep_until(queued_at + 4s);
    killed->kill();
  }
  EXPECT_TRUE(sink_.messages().empty());
  EXPECT_EQ(count("SELECT count(*) FROM ops WHERE kind = 'send'"), 1);

  auto again = runner(true);
  EXPECT_TRUE(eventually([&] { return received("Across a restart") == 1; }, 40s));
  // Counted from the queueing and not from the restart, so a restarted runner that sent at once
  // would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - queued_at, 9s);
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM ops") == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return filed_in_sent("Across a restart") == 1; }, 20s));
  // Leaves the running process time to send a second copy, which the final counts would then show.
  std::this_thread::sleep_for(3s);
  again->kill();
  EXPECT_EQ(received("Across a restart"), 1u);
  EXPECT_EQ(filed_in_sent("Across a restart"), 1u);
}

}  // namespace
}  // namespace envelark::app

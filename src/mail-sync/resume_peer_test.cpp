// An account's sync in a process of its own, started again on the same store against Dovecot:
// after a kill halfway through its first sync, after a folder rebuilt, and after the server fell
// behind the position the store kept; every message is stored once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mail-store/connection.h"
#include "mail-store/test_support.h"
#include "mail-sync/test_support.h"
#include "peers.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 5000;

// Message n of the account: its subject and Message-ID carry n, its date moves a minute with
// each, and its body grows and shrinks with n so that the batches differ in size.
std::string generated_message(int n) {
  const std::time_t sent = 1'700'000'000 + static_cast<std::time_t>(n) * 60;
  std::tm parts{};
  ::gmtime_r(&sent, &parts);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &parts);
  const std::string number = std::to_string(n);
  std::string body;
  for (int line = 0; line <= n % 23; ++line) {
    body += "Line " + std::to_string(line) + " of message " + number +
            ", with a few more words to fill it out.\r\n";
  }
  return "From: Sender " + number + " <s" + number +
         "@example.org>\r\nTo: alice@example.org\r\nSubject: Message " + number +
         "\r\nMessage-ID: <r" + number + "@example.org>\r\nDate: " + date + "\r\n\r\n" + body;
}

// The number of stored messages as another process sees the file; none while the runner hasn't
// made the store yet.
std::int64_t stored_messages(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return 0;
  try {
    auto reader = store::Connection::open(file, store::OpenMode::ReadOnly);
    return store::testing::scalar_int(reader, "SELECT count(*) FROM messages");
  } catch (const store::DbError&) {
    return 0;
  }
}

// The account's task in a process of its own on a store file, against Dovecot.
class RunnerOnDovecot : public ::testing::Test {
 protected:
  void deliver(int count) {
    std::vector<std::string> messages;
    for (int n = 1; n <= count; ++n) messages.push_back(generated_message(n));
    dovecot_.deliver("alice", "INBOX", messages);
  }
  std::unique_ptr<peers::Process> start_runner() {
    return std::make_unique<peers::Process>(
        std::vector<std::string>{ENVELARK_SYNC_RUNNER, store_.string(), dovecot_.imap_address(),
                                 "alice", "secret"},
        (dir_ / "runner.out").string(), true);
  }
  // Reads the runner's lines until "up-to-date" (true) or the end of its output or `limit`;
  // every message it announces as new goes into `announced_`.
  bool read_runner(peers::Process& runner, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      const std::string line = runner.read_line(left);
      if (line.empty()) return false;
      if (line == "up-to-date") return true;
      if (line.starts_with("new ")) announced_.push_back(line.substr(4));
      std::printf("runner: %s\n", line.c_str());
    }
  }
  std::int64_t scalar(const std::string& sql) {
    auto reader = store::Connection::open(store_, store::OpenMode::ReadOnly);
    return store::testing::scalar_int(reader, sql);
  }

  peers::Dovecot dovecot_;
  store::testing::TempDir dir_;
  std::filesystem::path store_ = dir_ / "mail.db";
  std::vector<std::string> announced_;
};

class ResumeOnDovecot : public RunnerOnDovecot {
 protected:
  ResumeOnDovecot() { deliver(kMessages); }
};

TEST_F(ResumeOnDovecot, AFirstSyncKilledHalfwayCarriesOnAndStoresEachMessageOnce) {
  const auto started = std::chrono::steady_clock::now();
  auto first = start_runner();
  const auto deadline = started + 60s;
  std::int64_t at_kill = 0;
  while ((at_kill = stored_messages(store_)) < kMessages / 2 && first->running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The whole process goes at once, in the middle of whatever it was writing.
  first->kill();
  ASSERT_GE(at_kill, kMessages / 2)
      << "the first run stopped early: " << peers::read_file((dir_ / "runner.out").string());
  ASSERT_LT(at_kill, kMessages) << "the first sync ended before it could be killed";
  EXPECT_FALSE(read_runner(*first, 1s));
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts WHERE first_sync_after IS NOT NULL"), 1)
      << "the first run left no point to carry on from";
  const auto killed = std::chrono::steady_clock::now();

  auto second = start_runner();
  // Generous: the second half is thousands of messages under the sanitizers on a busy machine.
  ASSERT_TRUE(read_runner(*second, 180s)) << peers::read_file((dir_ / "runner.out").string());
  const auto finished = std::chrono::steady_clock::now();
  second->stop();
  std::printf("killed with %lld of %d stored after %lld ms; the second run took %lld ms\n",
              static_cast<long long>(at_kill), kMessages,
              static_cast<long long>((killed - started) / 1ms),
              static_cast<long long>((finished - killed) / 1ms));

  // A kill between storing a batch and assessing it leaves messages without their safety rows
  // until the batch is fetched again.
  auto reader = store::Connection::open(store_, store::OpenMode::ReadOnly);
  testing::expect_stored_once(reader, kMessages);
  // What a first sync finds is no news, killed or not.
  EXPECT_TRUE(announced_.empty()) << announced_.size() << " announced, first "
                                  << announced_.front();
}

// The server rebuilds the inbox with a new UIDVALIDITY after the first sync, and the program is
// killed while it takes the folder in again: started once more, it ends with each message once,
// under its new id, and announces none of them.
TEST_F(RunnerOnDovecot, AFolderRebuiltAndTakenInAgainWithAKillHalfwayKeepsEachMessageOnce) {
  const char* knob = std::getenv("ENVELARK_REBUILT_MESSAGES");
  const int count = knob && std::atoi(knob) > 0 ? std::atoi(knob) : 1000;
  deliver(count);
  auto first = start_runner();
  ASSERT_TRUE(read_runner(*first, 180s)) << peers::read_file((dir_ / "runner.out").string());
  first->stop();
  const std::int64_t validity = scalar(
      "SELECT CAST(substr(remote_id, 1, instr(remote_id, '.') - 1) AS INTEGER) "
      "FROM messages LIMIT 1");
  const std::string renamed = "SELECT count(*) FROM messages WHERE remote_id LIKE '" +
                              std::to_string(validity + 100) + ".%'";
  dovecot_.set_uid_validity("alice", "INBOX", static_cast<std::uint32_t>(validity + 100));

  auto second = start_runner();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::int64_t at_kill = 0;
  // Killed once the folder's messages carry their new ids, while they are fetched again.
  while ((at_kill = scalar(renamed)) == 0 && second->running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  second->kill();
  EXPECT_EQ(at_kill, count);  // renamed together, never half
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), count);

  auto third = start_runner();
  ASSERT_TRUE(read_runner(*third, 180s)) << peers::read_file((dir_ / "runner.out").string());
  third->stop();
  auto reader = store::Connection::open(store_, store::OpenMode::ReadOnly);
  testing::expect_stored_once(reader, count);
  EXPECT_EQ(scalar(renamed), count);
  EXPECT_TRUE(announced_.empty()) << announced_.size() << " announced, first "
                                  << announced_.front();
}

// The server loses the inbox's index after a sync (as after a restore or a replica taking
// over): its MODSEQs start again below the stored position while new mail and a flag change
// arrive. The next run finds both, and the store ends with exactly what the server holds.
TEST_F(ResumeOnDovecot, AServerBehindTheStoredPositionLosesNoMailAndNoFlag) {
  // Flag changes one by one, so that the stored position stands well above a fresh index's.
  for (int uid = 1; uid <= 40; ++uid) {
    ASSERT_EQ(dovecot_.doveadm({"flags", "add", "-u", "alice", "\\Seen", "mailbox", "INBOX", "uid",
                                std::to_string(uid)}),
              0);
  }
  auto first = start_runner();
  ASSERT_TRUE(read_runner(*first, 180s)) << peers::read_file((dir_ / "runner.out").string());
  first->stop();
  ASSERT_EQ(scalar("SELECT count(*) FROM messages"), kMessages);

  dovecot_.drop_index("alice", "INBOX");
  std::vector<std::string> arrived;
  for (int n = kMessages + 1; n <= kMessages + 3; ++n) arrived.push_back(generated_message(n));
  dovecot_.deliver("alice", "INBOX", arrived);
  ASSERT_EQ(dovecot_.doveadm(
                {"flags", "add", "-u", "alice", "\\Flagged", "mailbox", "INBOX", "uid", "77"}),
            0);

  auto second = start_runner();
  ASSERT_TRUE(read_runner(*second, 180s)) << peers::read_file((dir_ / "runner.out").string());
  second->stop();
  auto reader = store::Connection::open(store_, store::OpenMode::ReadOnly);
  testing::expect_stored_once(reader, kMessages + 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE flagged <> 0"), 1);
  EXPECT_EQ(
      scalar("SELECT count(*) FROM messages WHERE flagged <> 0 AND remote_id LIKE '%.77.INBOX'"),
      1);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE unread = 0"), 40);
}

}  // namespace
}  // namespace envelark::sync

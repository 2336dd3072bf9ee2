// A message keeps one row against a real Dovecot whatever the server calls it: moved by another
// client (python's imaplib) during and after the first sync, in a folder the server rebuilt with
// a new UIDVALIDITY, and snoozed until a time that has come after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mail-store/mail_actions.h"
#include "mail-sync/sync_steps.h"
#include "mail-sync/test_support.h"
#include "peers.h"
#include "provider-imap/ingest.h"
#include "provider-imap/peer_mailbox.h"

namespace envelark::sync {
namespace {

// How many messages the account holds; ENVELARK_IDENTITY_MESSAGES raises it for a trial by hand.
int message_count(int least) {
  const char* knob = std::getenv("ENVELARK_IDENTITY_MESSAGES");
  const int asked = knob ? std::atoi(knob) : 0;
  return std::max(asked, least);
}

// Another mail program: moves the messages with these Message-IDs between two folders.
constexpr const char* kMover = R"(
import imaplib, sys
port, source, destination = int(sys.argv[1]), sys.argv[2], sys.argv[3]
client = imaplib.IMAP4('127.0.0.1', port)
client.login('alice', 'secret')
client.select('"%s"' % source)
uids = []
for message_id in sys.argv[4:]:
    kind, found = client.uid('SEARCH', None, 'HEADER', 'Message-ID', message_id)
    assert kind == 'OK', found
    uids += found[0].split()
assert len(uids) == len(sys.argv) - 4, uids
kind, answer = client.uid('MOVE', b','.join(uids), '"%s"' % destination)
assert kind == 'OK', answer
client.logout()
)";

class IdentityOnDovecot : public testing::EngineTest {
 protected:
  void SetUp() override {
    reopen();
    announce_ = [this](std::int64_t, std::vector<std::string> ids) {
      for (auto& id : ids) announced_.push_back(std::move(id));
    };
    host_.notify_new_mail = announce_;
    host_.emit = [this](std::string_view name, std::string_view) {
      if (name != "mail-changed") return;
      ++changes_seen_;
      // What a reader sees after every batch: never one message twice.
      if (scalar("SELECT count(*) - count(DISTINCT rfc_id) FROM messages") != 0) ++doubled_;
      if (on_mail_changed) on_mail_changed();
    };
  }
  // A new session, as after a restart of the program.
  void reopen() {
    auto opened = imap::run_until_done(io_, imap::open_imap_session(imap_provider_, "secret"));
    ASSERT_TRUE(opened) << opened.error().text();
    session_ = std::move(*opened);
  }
  SyncContext imap_context() { return testing::imap_context(host_, *session_); }
  SyncResult<void> round() {
    SyncContext context = imap_context();
    return imap::run_until_done(io_, sync_round(context));
  }
  void move(const std::string& from, const std::string& to, int first, int last) {
    std::vector<std::string> argv{
        "/usr/bin/python3", "-c", kMover, std::to_string(dovecot_.plain_port()), from, to};
    for (int n = first; n <= last; ++n) argv.push_back("<m" + std::to_string(n) + "@example.org>");
    ASSERT_EQ(peers::run_command(argv), 0);
  }
  // Each message's row id, by Message-ID.
  std::map<std::string, std::int64_t> rows() {
    std::map<std::string, std::int64_t> found;
    auto writer = host_.writer->lock();
    auto select = writer->prepare("SELECT rfc_id, id FROM messages");
    while (select.step()) found[select.column_text(0)] = select.column_int(1);
    return found;
  }
  std::int64_t in_folder(const std::string& folder) {
    return scalar(
        "SELECT count(*) FROM message_folders mf JOIN folders f ON f.id = mf.folder_id "
        "WHERE f.remote_id = '" +
        folder + "'");
  }
  // The account's mail as the server holds it, each message once in one folder, with its
  // verdict, and nothing announced.
  void expect_each_once(int count) {
    EXPECT_EQ(scalar("SELECT count(*) FROM messages"), count);
    EXPECT_EQ(scalar("SELECT count(DISTINCT rfc_id) FROM messages"), count);
    EXPECT_EQ(scalar("SELECT count(*) FROM message_folders"), count);
    EXPECT_EQ(scalar("SELECT count(*) FROM safety"), count);
    EXPECT_EQ(scalar("SELECT sum(message_count) FROM conversations"), count);
    EXPECT_EQ(doubled_, 0) << "a reader saw a message twice after " << doubled_ << " of "
                           << changes_seen_ << " batches";
    EXPECT_TRUE(announced_.empty())
        << announced_.size() << " announced, first " << announced_.front();
  }

  asio::io_context io_;
  peers::Dovecot dovecot_;
  imap::ImapProvider imap_provider_ =
      imap::test_provider(dovecot_.imaps_address(), dovecot_.ca_file());
  std::unique_ptr<imap::ImapSession> session_;
  std::function<void(std::int64_t, std::vector<std::string>)> announce_;
  std::vector<std::string> announced_;
  std::function<void()> on_mail_changed;
  int changes_seen_ = 0;
  int doubled_ = 0;
};

TEST_F(IdentityOnDovecot, MailMovedByAnotherClientKeepsItsRowAndIsNoNews) {
  // The walk reads two batches ahead: with five batches in the first folder, the one it lists
  // the later folder in is read after the move.
  const int count = message_count(900);
  // The walk takes the folders in the server's order: mail moves out of the first one, after
  // the walk stored it, into one it reaches later.
  auto listed = imap::run_until_done(io_, session_->list_remote_folders());
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& folder : *listed) {
    if (folder.remote_name == "INBOX" || folder.remote_name == "Archive")
      order.push_back(folder.remote_name);
  }
  ASSERT_EQ(order.size(), 2u);
  const std::string first = order[0], later = order[1];
  dovecot_.deliver("alice", first, imap::numbered_range(1, count));

  // The walk stores the newest 200 first; 25 of them move before it reaches the later folder.
  bool moved = false;
  on_mail_changed = [&] {
    if (std::exchange(moved, true)) return;
    move(first, later, count - 24, count);
  };
  auto synced = round();
  ASSERT_TRUE(synced) << synced.error().text();
  ASSERT_TRUE(moved);
  on_mail_changed = nullptr;
  expect_each_once(count);
  EXPECT_EQ(in_folder(later), 25);
  const auto before = rows();

  // Within the time the server's full listing waits, more move, some of them back.
  move(first, later, 1, 30);
  move(later, first, count - 9, count);
  auto followed = round();
  ASSERT_TRUE(followed) << followed.error().text();
  expect_each_once(count);
  EXPECT_EQ(in_folder(later), 45);
  EXPECT_EQ(rows(), before);  // the same rows: flags, verdicts and conversations kept
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE unread = 0"), 0);
}

TEST_F(IdentityOnDovecot, AFolderRebuiltWithANewUidValidityKeepsEveryRowOnce) {
  const int count = message_count(300);
  dovecot_.deliver("alice", "Archive", imap::numbered_range(1, count));
  ASSERT_EQ(dovecot_.doveadm({"flags", "add", "-u", "alice", "\\Flagged", "mailbox", "Archive",
                              "header", "Message-ID", "<m7@example.org>"}),
            0);
  auto synced = round();
  ASSERT_TRUE(synced) << synced.error().text();
  expect_each_once(count);
  const auto before = rows();
  const std::int64_t validity = scalar(
      "SELECT CAST(substr(remote_id, 1, instr(remote_id, '.') - 1) AS INTEGER) "
      "FROM messages LIMIT 1");

  // The folder made again with the same mail, but one message that went meanwhile.
  const std::string rebuilt = std::to_string(validity + 100);
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"mailbox", "create", "-u", "alice", "Rebuilt"},
           {"mailbox", "update", "-u", "alice", "--uid-validity", rebuilt, "Rebuilt"},
           {"copy", "-u", "alice", "Rebuilt", "mailbox", "Archive", "all"},
           {"expunge", "-u", "alice", "mailbox", "Rebuilt", "header", "Message-ID",
            "<m3@example.org>"},
           {"mailbox", "delete", "-u", "alice", "Archive"},
           {"mailbox", "rename", "-u", "alice", "Rebuilt", "Archive"}}) {
    ASSERT_EQ(dovecot_.doveadm(step), 0) << step[0] << " " << step[1];
  }
  auto again = round();
  ASSERT_TRUE(again) << again.error().text();
  expect_each_once(count - 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE remote_id LIKE '" + rebuilt + ".%'"),
            count - 1);
  auto after = rows();
  EXPECT_FALSE(after.contains("m3@example.org"));
  auto kept = before;
  kept.erase("m3@example.org");
  EXPECT_EQ(after, kept);  // the same rows: verdicts and conversations kept
  EXPECT_EQ(scalar("SELECT flagged FROM messages WHERE rfc_id = 'm7@example.org'"), 1);
}

TEST_F(IdentityOnDovecot, ASnoozeWhoseTimeHasComeBringsTheMessageBackAfterARestart) {
  dovecot_.deliver("alice", "INBOX", imap::numbered_range(1, 3));
  ASSERT_EQ(dovecot_.doveadm({"mailbox", "create", "-u", "alice", "Snoozed"}), 0);
  ASSERT_EQ(dovecot_.doveadm({"flags", "add", "-u", "alice", "\\Seen", "mailbox", "INBOX", "header",
                              "Message-ID", "<m2@example.org>"}),
            0);
  auto synced = round();
  ASSERT_TRUE(synced) << synced.error().text();
  const std::int64_t message = scalar("SELECT id FROM messages WHERE rfc_id = 'm2@example.org'");
  const std::int64_t inbox = scalar("SELECT id FROM folders WHERE remote_id = 'INBOX'");
  const std::int64_t snoozed = scalar("SELECT id FROM folders WHERE remote_id = 'Snoozed'");
  const std::int64_t conversation =
      scalar("SELECT conversation_id FROM messages WHERE id = " + std::to_string(message));
  {
    auto writer = host_.writer->lock();
    store::snooze_conversation(*writer, conversation, inbox, snoozed,
                               static_cast<std::int64_t>(now_unix_seconds()) + 3600);
  }
  auto snoozing = round();
  ASSERT_TRUE(snoozing) << snoozing.error().text();
  EXPECT_EQ(imap::folder_contents(io_, *session_, "Snoozed").size(), 1u);
  EXPECT_EQ(in_folder("Snoozed"), 1);

  // The program is started again after the snooze's time.
  reopen();
  run_sql("UPDATE ops SET next_try_at = 0");
  auto back = round();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM ops"), 0);
  EXPECT_TRUE(imap::folder_contents(io_, *session_, "Snoozed").empty());
  const auto inbox_now = imap::folder_contents(io_, *session_, "INBOX");
  bool returned = false;
  for (const auto& [uid, seen] : inbox_now) {
    if (seen.header != "Message-ID: <m2@example.org>") continue;
    returned = true;
    EXPECT_FALSE(seen.seen);  // back as unread
  }
  EXPECT_TRUE(returned);
  EXPECT_EQ(in_folder("Snoozed"), 0);
  EXPECT_EQ(in_folder("INBOX"), 3);
  EXPECT_EQ(scalar("SELECT id FROM messages WHERE rfc_id = 'm2@example.org'"), message);
  EXPECT_EQ(scalar("SELECT unread FROM messages WHERE id = " + std::to_string(message)), 1);
  EXPECT_TRUE(announced_.empty());
}

}  // namespace
}  // namespace envelark::sync

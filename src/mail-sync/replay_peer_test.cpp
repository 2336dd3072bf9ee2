// Queued changes replayed to a real Dovecot through the IMAP provider and checked by a second
// IMAP client; the refused ones undone from the server's copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mail-store/queue.h"
#include "mail-sync/replay.h"
#include "mail-sync/sync_steps.h"
#include "mail-sync/test_support.h"
#include "peers.h"
#include "provider-imap/ingest.h"
#include "provider-imap/peer_mailbox.h"

namespace envelark::sync {
namespace {

std::string message(const std::string& id) {
  return "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: " + id +
         "\r\nMessage-ID: <" + id +
         "@example.org>\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\n\r\n" + "Hello.\r\n";
}

class ReplayToDovecot : public testing::EngineTest {
 protected:
  void SetUp() override {
    for (const auto* id : {"one", "two", "three"}) dovecot_.save("alice", "INBOX", message(id));
    const auto provider = imap::test_provider(dovecot_.imaps_address(), dovecot_.ca_file());
    session_ = open(provider, "secret");
    observer_ = open(provider, "secret");
    ASSERT_TRUE(session_ && observer_);
  }
  std::unique_ptr<imap::ImapSession> open(const imap::ImapProvider& provider, std::string secret) {
    auto opened = imap::run_until_done(io_, imap::open_imap_session(provider, std::move(secret)));
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? std::move(*opened) : nullptr;
  }
  SyncContext imap_context() { return testing::imap_context(host_, *session_); }
  // The account's mail as a first sync would store it.
  void store_everything(SyncContext& context) {
    auto folders = imap::run_until_done(io_, sync_folder_list(context));
    ASSERT_TRUE(folders);
    auto refs = imap::run_until_done(io_, session_->list_message_refs(std::nullopt, 50));
    ASSERT_TRUE(refs);
    auto fetched = imap::run_until_done(io_, session_->fetch_messages(*refs));
    ASSERT_TRUE(fetched);
    context.ingest(*folders, std::move(*fetched));
  }
  std::string remote_id(const std::string& subject) {
    auto writer = host_.writer->lock();
    auto select = writer->prepare("SELECT remote_id FROM messages WHERE subject = ?1");
    select.bind(1, subject);
    return select.step() ? select.column_text(0) : std::string();
  }
  std::int64_t enqueue(const store::MailOp& op) {
    auto writer = host_.writer->lock();
    return store::enqueue_op(*writer, 1, op, 0);
  }

  asio::io_context io_;
  peers::Dovecot dovecot_;
  std::unique_ptr<imap::ImapSession> session_, observer_;
};

TEST_F(ReplayToDovecot, ChangesReachTheServerInOrderAndARefusalIsUndone) {
  SyncContext context = imap_context();
  store_everything(context);
  const std::string one = remote_id("one"), two = remote_id("two"), three = remote_id("three");
  ASSERT_FALSE(one.empty() || two.empty() || three.empty());
  // The store already shows "two" as read; the server will refuse the move that names it.
  run_sql("UPDATE messages SET unread = 0 WHERE subject = 'two'");

  enqueue(store::SetRead{{one, three}, true});
  enqueue(store::SetFlagged{{three}, true});
  enqueue(store::SetRead{{three}, false});  // after the one above: ends unread
  enqueue(store::Move{{one}, {"INBOX"}, {"Archive"}});
  enqueue(store::Move{{two}, {"INBOX"}, {"No such folder"}});
  ASSERT_TRUE(imap::run_until_done(io_, replay_pending_ops(context)));

  EXPECT_EQ(scalar("SELECT count(*) FROM ops"), 0);
  const auto inbox = imap::folder_contents(io_, *observer_, "INBOX");
  const auto archive = imap::folder_contents(io_, *observer_, "Archive");
  ASSERT_EQ(inbox.size(), 2u);
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive.begin()->second.header, "Message-ID: <one@example.org>");
  EXPECT_TRUE(archive.begin()->second.seen);
  for (const auto& [uid, seen] : inbox) {
    if (seen.header == "Message-ID: <three@example.org>") {
      EXPECT_TRUE(seen.flagged && !seen.seen);
    } else {
      EXPECT_EQ(seen.header, "Message-ID: <two@example.org>");
      EXPECT_FALSE(seen.seen || seen.flagged);
    }
  }
  // The refused move was undone from the server's copy: "two" is unread again in the store.
  EXPECT_EQ(scalar("SELECT unread FROM messages WHERE subject = 'two'"), 1);
  bool told = false;
  for (const auto& event : events_) {
    told |= event.name == "mail-notice" &&
            event.payload.starts_with("\"That didn't work, so it's been undone. ");
  }
  EXPECT_TRUE(told);
}

// Another client expunged one of the messages a flag change names: the others change, the change
// is done, and nothing is undone or told.
TEST_F(ReplayToDovecot, AFlagChangeNamingAGoneMessageIsDone) {
  SyncContext context = imap_context();
  store_everything(context);
  const std::string one = remote_id("one"), two = remote_id("two");
  ASSERT_FALSE(one.empty() || two.empty());
  ASSERT_EQ(
      dovecot_.doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "header", "Subject", "two"}),
      0);
  // On a connection of its own, as after a reconnect: one that has the folder selected may go
  // on showing the gone message until its next command that can report it.
  session_->drop_connection->store(true);
  run_sql("UPDATE messages SET unread = 0 WHERE subject IN ('one', 'two')");
  enqueue(store::SetRead{{one, two}, true});
  ASSERT_TRUE(imap::run_until_done(io_, replay_pending_ops(context)));

  EXPECT_EQ(scalar("SELECT count(*) FROM ops"), 0);
  const auto inbox = imap::folder_contents(io_, *observer_, "INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  for (const auto& [uid, seen] : inbox) {
    EXPECT_EQ(seen.seen, seen.header == "Message-ID: <one@example.org>") << seen.header;
  }
  EXPECT_EQ(scalar("SELECT unread FROM messages WHERE subject = 'one'"), 0);
  for (const auto& event : events_) EXPECT_NE(event.name, "mail-notice") << event.payload;
}

// Rounds against the real server: the first sync stores what the account holds, and the next
// round brings new mail (announced), a flag change and an expunge by another client.
TEST_F(ReplayToDovecot, RoundsFillTheStoreAndFollowTheServer) {
  dovecot_.deliver("alice", "INBOX", imap::numbered_range(1, 450));
  std::vector<std::vector<std::string>> announced;
  host_.notify_new_mail = [&](std::int64_t, std::vector<std::string> ids) {
    announced.push_back(std::move(ids));
  };
  SyncContext context = imap_context();
  auto first = imap::run_until_done(io_, sync_round(context));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 453);  // with "one", "two", "three"
  EXPECT_TRUE(announced.empty());                           // what a first sync finds is no news
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts WHERE sync_state IS NOT NULL "
                   "AND first_sync_position IS NULL"),
            1);

  dovecot_.save("alice", "INBOX", message("four"));
  ASSERT_EQ(dovecot_.doveadm({"flags", "add", "-u", "alice", "\\Seen", "mailbox", "INBOX", "header",
                              "Subject", "one"}),
            0);
  ASSERT_EQ(
      dovecot_.doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "header", "Subject", "two"}),
      0);
  auto second = imap::run_until_done(io_, sync_round(context));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 453);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE subject = 'two'"), 0);
  EXPECT_EQ(scalar("SELECT unread FROM messages WHERE subject = 'one'"), 0);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], std::vector<std::string>{remote_id("four")});
}

// One message whose file the server can't open: the round that first meets it stores every other
// message of every folder, it is tried again at later rounds, after three tries its stand-in
// (assessed like any message) is stored, and once the server can read it the email takes the
// stand-in's place.
TEST_F(ReplayToDovecot, AMessageTheServerCantReadHoldsNothingBackAndComesWhenItCan) {
  dovecot_.deliver("alice", "INBOX", imap::numbered_range(1, 250));
  dovecot_.deliver("alice", "Archive", imap::numbered_range(251, 255));
  std::vector<std::filesystem::path> files;
  for (const auto& file :
       std::filesystem::directory_iterator(dovecot_.maildir("alice", "INBOX") + "/new")) {
    // The delivered ones, in delivery order (the three saved before are named otherwise).
    if (file.path().filename().string().ends_with(".envelark")) files.push_back(file.path());
  }
  std::ranges::sort(files);
  ASSERT_EQ(files.size(), 250u);
  const auto damaged = files[99];  // message 100
  std::filesystem::permissions(damaged, std::filesystem::perms::none);
  const auto make_due = [&] {
    run_sql(
        "UPDATE settings SET value = (SELECT json_group_array(json(json_set(e.value, '$.next', "
        "0))) FROM json_each(settings.value) AS e) WHERE key = 'set-aside:1'");
  };
  SyncContext context = imap_context();
  auto first = imap::run_until_done(io_, sync_round(context));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 257);  // with "one", "two", "three"
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE subject = 'Message 100'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE subject = 'Message 255'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts WHERE sync_state IS NOT NULL"), 1);

  for (int round = 0; round < 2; ++round) {
    make_due();
    auto again = imap::run_until_done(io_, sync_round(context));
    ASSERT_TRUE(again) << again.error().text();
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 258);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages m JOIN safety s ON s.message_id = m.id "
                   "JOIN message_folders f ON f.message_id = m.id "
                   "WHERE m.subject = 'This email couldn''t be read'"),
            1);

  // The server has moved the file to cur/ meanwhile, its flags after its name.
  for (const auto& file :
       std::filesystem::directory_iterator(dovecot_.maildir("alice", "INBOX") + "/cur")) {
    if (file.path().filename().string().starts_with(damaged.filename().string())) {
      std::filesystem::permissions(
          file.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  make_due();
  auto readable = imap::run_until_done(io_, sync_round(context));
  ASSERT_TRUE(readable) << readable.error().text();
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 258);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages m JOIN bodies b ON b.message_id = m.id "
                   "WHERE m.subject = 'Message 100' AND b.text LIKE 'Body 100.%'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM settings WHERE key = 'set-aside:1'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE subject = 'This email couldn''t be read'"),
            0);
}

// Whatever a failed sign-in or a lost server makes of a status, the log never holds the secret.
TEST_F(ReplayToDovecot, TheSyncLogNeverHoldsTheSecret) {
  const std::string password = "Pa55-word-xyzzy";
  const auto provider = imap::test_provider(dovecot_.imaps_address(), dovecot_.ca_file());
  auto refused = imap::run_until_done(io_, imap::open_imap_session(provider, password));
  ASSERT_FALSE(refused);
  auto reason = offline_reason(refused.error());
  record_sync_status(
      host_, 1,
      reason ? SyncStatus::offline(*reason) : SyncStatus{SyncStatus::Kind::SignInNeeded, {}});
  dovecot_.kick("alice");
  SyncContext context = imap_context();
  auto folders = imap::run_until_done(io_, sync_folder_list(context));
  if (!folders) {
    record_sync_status(host_, 1, SyncStatus::offline(*offline_reason(folders.error())));
  }
  record_sync_status(host_, 1, SyncStatus{SyncStatus::Kind::UpToDate, {}});
  std::ifstream file(host_.sync_log);
  std::stringstream log;
  log << file.rdbuf();
  EXPECT_NE(log.str().find("account 1: UpToDate"), std::string::npos) << log.str();
  for (const std::string& secret : {password, std::string("secret")}) {
    EXPECT_EQ(log.str().find(secret), std::string::npos) << log.str();
  }
}

}  // namespace
}  // namespace envelark::sync

// Queued flag changes and moves against a real Dovecot, checked through a second session.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "peers.h"
#include "provider-imap/changes.h"
#include "provider-imap/peer_mailbox.h"

namespace envelark::imap {
namespace {

std::string message(const std::string& id) {
  return "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" +
         id + "@example.org>\r\n\r\nHello.\r\n";
}

class DovecotChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* id : {"one", "two", "three"}) dovecot.save("alice", "INBOX", message(id));
    dovecot.save("alice", "Archive", message("four"));
    auto provider = test_provider(dovecot.imaps_address(), dovecot.ca_file());
    session = open(provider);
    observer = open(provider);
    ASSERT_TRUE(session && observer);
    auto text = run_until_done(io, session->folder_mark());
    ASSERT_TRUE(text);
    position = *read_position_json(*text);
  }
  std::unique_ptr<ImapSession> open(const ImapProvider& provider) {
    auto opened = run_until_done(io, open_imap_session(provider, "secret"));
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? std::move(*opened) : nullptr;
  }
  std::string id(const std::string& folder, std::uint32_t uid) {
    return std::to_string(position.folders.at(folder).validity) + "." + std::to_string(uid) + "." +
           folder;
  }
  SyncResult<void> apply(ImapSession& target, store::MailOp op) {
    return run_until_done(io, target.apply_op(std::move(op)));
  }
  std::map<std::uint32_t, SeenMessage> seen(const std::string& folder) {
    return folder_contents(io, *observer, folder);
  }

  asio::io_context io;
  peers::Dovecot dovecot;
  std::unique_ptr<ImapSession> session, observer;
  Position position;
};

TEST_F(DovecotChanges, FlagsReachEveryLocatedMessageAcrossFolders) {
  const std::string stale = std::to_string(position.folders.at("INBOX").validity + 1) + ".1.INBOX";
  EXPECT_TRUE(apply(
      *session, store::SetRead{
                    {id("INBOX", 1), stale, id("Archive", 1), id("INBOX", 3), "not-an-id"}, true}));
  EXPECT_TRUE(apply(*session, store::SetFlagged{{id("INBOX", 2), id("INBOX", 3)}, true}));
  EXPECT_TRUE(apply(*session, store::SetFlagged{{id("INBOX", 3)}, false}));
  EXPECT_TRUE(apply(*session, store::SetRead{{id("INBOX", 3)}, false}));
  const auto inbox = seen("INBOX");
  ASSERT_EQ(inbox.size(), 3u);
  EXPECT_TRUE(inbox.at(1).seen && !inbox.at(1).flagged);
  EXPECT_TRUE(!inbox.at(2).seen && inbox.at(2).flagged);
  EXPECT_TRUE(!inbox.at(3).seen && !inbox.at(3).flagged);
  EXPECT_TRUE(seen("Archive").at(1).seen);
  // Nothing located: nothing sent, and done.
  EXPECT_TRUE(apply(*session, store::SetRead{{stale}, true}));
}

TEST_F(DovecotChanges, MovesAndLaterChangesFollowTheMovedMessage) {
  // Nowhere to go: done without a command.
  EXPECT_TRUE(apply(*session, store::Move{{id("INBOX", 1)}, {"INBOX"}, {}}));
  EXPECT_TRUE(apply(*session, store::Move{{id("INBOX", 1), id("INBOX", 2), id("Archive", 1)},
                                          {"INBOX"},
                                          {"Archive", "Trash"}}));
  auto archive = seen("Archive");
  ASSERT_EQ(archive.size(), 3u);
  EXPECT_EQ(seen("INBOX").size(), 1u);
  // The moved messages' new ids are handed over once, each naming the copy in the Archive.
  const auto moved = session->take_moved_ids();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].first, id("INBOX", 1));
  EXPECT_EQ(moved[1].first, id("INBOX", 2));
  for (const auto& [old_id, new_id] : moved) EXPECT_TRUE(new_id.ends_with(".Archive")) << new_id;
  EXPECT_NE(moved[0].second, moved[1].second);
  EXPECT_TRUE(session->take_moved_ids().empty());
  EXPECT_TRUE(seen("Trash").empty());
  // Changes queued under the ids from before the move reach the moved copies.
  EXPECT_TRUE(apply(*session, store::SetFlagged{{id("INBOX", 1), id("INBOX", 2)}, true}));
  EXPECT_TRUE(apply(*session, store::Move{{id("INBOX", 2)}, {"Archive"}, {"Trash"}}));
  EXPECT_TRUE(apply(*session, store::SetRead{{id("INBOX", 2)}, true}));
  archive = seen("Archive");
  const auto trash = seen("Trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(trash.begin()->second.flagged && trash.begin()->second.seen);
  EXPECT_EQ(trash.begin()->second.header, "Message-ID: <two@example.org>");
  int flagged = 0;
  for (const auto& [uid, m] : archive) flagged += m.flagged ? 1 : 0;
  EXPECT_EQ(flagged, 1);

  // A session that didn't make the move names a UID that is gone: the message still there is
  // changed, and the change is done (the next change sync drops the gone one from the store).
  auto fresh = open(test_provider(dovecot.imaps_address(), dovecot.ca_file()));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(apply(*fresh, store::SetRead{{id("INBOX", 1), id("INBOX", 3)}, true}));
  EXPECT_TRUE(seen("INBOX").at(3).seen);
}

TEST(UidSets, ExpandInOrderWithinALimit) {
  EXPECT_EQ(expand_uid_set("4:6,9,12:11", 10), (std::vector<std::uint32_t>{4, 5, 6, 9, 11, 12}));
  EXPECT_EQ(expand_uid_set("1:4294967295", 500), std::nullopt);
  EXPECT_EQ(expand_uid_set("3,,4", 10), std::nullopt);
  EXPECT_EQ(expand_uid_set("1:3", 2), std::nullopt);
}

}  // namespace
}  // namespace envelark::imap

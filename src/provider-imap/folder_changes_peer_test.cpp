// Change detection against a real Dovecot: new mail in batches, expunges by another client, a
// quiet account, and an account with no mail at all.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <set>

#include "peers.h"
#include "provider-imap/listing.h"
#include "provider-imap/peer_mailbox.h"

namespace envelark::imap {
namespace {

class DovecotFolderChanges : public ::testing::Test {
 protected:
  std::unique_ptr<ImapSession> open() {
    auto opened = run_until_done(
        io, open_imap_session(test_provider(dovecot.imaps_address(), dovecot.ca_file()), "secret"));
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? std::move(*opened) : nullptr;
  }
  // The position of the account as it is now, read by a session of its own.
  std::string position_now() {
    auto session = open();
    if (!session) return {};
    auto text = run_until_done(io, session->folder_mark());
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : std::string();
  }
  std::string id(const std::string& position, const std::string& folder, std::uint32_t uid) {
    return std::to_string(read_position_json(position)->folders.at(folder).validity) + "." +
           std::to_string(uid) + "." + folder;
  }
  // Deletes one message the way another mail program would: flagged deleted, then expunged.
  void expunge(ImapSession& other, const std::string& folder, std::uint32_t uid) {
    auto live = run_until_done(io, live_imap_session(other));
    ASSERT_TRUE(live);
    auto& slot = live->slot();
    ASSERT_TRUE(run_until_done(io, select_imap_folder(slot, folder)));
    const std::string set = std::to_string(uid);
    Command mark("UID STORE");
    mark.raw(set).raw("+FLAGS.SILENT (\\Deleted)");
    ASSERT_TRUE(run_until_done(io, slot_command(slot, mark)));
    ASSERT_TRUE(run_until_done(io, slot_command(slot, Command("UID EXPUNGE").raw(set))));
  }

  asio::io_context io;
  peers::Dovecot dovecot;
};

TEST_F(DovecotFolderChanges, NewMailComesInBatchesOf500AndThenNothingIsLeft) {
  dovecot.deliver("alice", "INBOX", numbered_range(1, 3));
  const std::string start = position_now();
  ASSERT_FALSE(start.empty());
  // The server gives every message it finds in one look the same MODSEQ, and a batch never
  // splits a MODSEQ: delivered in groups it takes in one at a time, the messages can be split.
  for (int from = 4; from <= 1203; from += 100) {
    dovecot.deliver("alice", "INBOX", numbered_range(from, from + 99));
    ASSERT_EQ(dovecot.doveadm({"mailbox", "status", "-u", "alice", "messages", "INBOX"}), 0);
  }
  auto session = open();
  ASSERT_TRUE(session);

  std::string position = start;
  std::vector<std::size_t> sizes;
  std::vector<bool> more;
  std::vector<std::string> changed;
  for (int call = 0; call < 5 && (more.empty() || more.back()); ++call) {
    auto batch = run_until_done(io, session->folder_changes(position));
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ(batch->present, std::nullopt);
    sizes.push_back(batch->changed.size());
    more.push_back(batch->more);
    changed.insert(changed.end(), batch->changed.begin(), batch->changed.end());
    position = batch->position;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  std::set<std::string> expected;
  for (std::uint32_t uid = 4; uid <= 1203; ++uid) expected.insert(id(start, "INBOX", uid));
  EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()), expected);
  EXPECT_EQ(changed.size(), expected.size());  // no message twice
  EXPECT_EQ(position, position_now());

  // Nothing changed since: nothing to do, and the same position back.
  auto quiet = run_until_done(io, session->folder_changes(position));
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_TRUE(quiet->changed.empty());
  EXPECT_FALSE(quiet->more);
  EXPECT_EQ(quiet->present, std::nullopt);
  EXPECT_EQ(quiet->position, position);
}

TEST_F(DovecotFolderChanges, AnExpungeElsewhereIsFoundByTheFullListingInItsTurn) {
  dovecot.deliver("alice", "INBOX", numbered_range(1, 5));
  dovecot.deliver("alice", "Archive", numbered_range(6, 6));
  const std::string start = position_now();
  auto session = open();
  auto other = open();
  ASSERT_TRUE(session && other);

  expunge(*other, "INBOX", 2);
  auto first = run_until_done(io, session->folder_changes(start));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->changed.empty());
  ASSERT_TRUE(first->present);
  // Everything the account still holds, in every folder, and not the expunged message.
  const std::set<std::string> after_first = {id(start, "INBOX", 1), id(start, "INBOX", 3),
                                             id(start, "INBOX", 4), id(start, "INBOX", 5),
                                             id(start, "Archive", 1)};
  EXPECT_EQ(std::set<std::string>(first->present->begin(), first->present->end()), after_first);
  EXPECT_EQ(first->position, position_now());

  // A second expunge soon after: the listing isn't due yet, and the count that didn't add up is
  // kept so that later calls ask again.
  expunge(*other, "INBOX", 4);
  auto second = run_until_done(io, session->folder_changes(first->position));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->changed.empty());
  EXPECT_EQ(second->present, std::nullopt);
  EXPECT_EQ(read_position_json(second->position)->folders.at("INBOX").exists, 4u);
  auto third = run_until_done(io, session->folder_changes(second->position));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->present, std::nullopt);
  EXPECT_EQ(third->position, second->position);

  // A new session has listed nothing yet, so the kept count gets the listing at once.
  auto later = open();
  ASSERT_TRUE(later);
  auto fourth = run_until_done(io, later->folder_changes(second->position));
  ASSERT_TRUE(fourth) << fourth.error().text();
  ASSERT_TRUE(fourth->present);
  std::set<std::string> after_second = after_first;
  after_second.erase(id(start, "INBOX", 4));
  EXPECT_EQ(std::set<std::string>(fourth->present->begin(), fourth->present->end()), after_second);
  EXPECT_EQ(fourth->position, position_now());
}

TEST_F(DovecotFolderChanges, AnAccountWithoutMailListsAndFetchesNothing) {
  auto session = open();
  ASSERT_TRUE(session);
  auto refs = run_until_done(io, session->list_message_refs(std::nullopt, 200));
  ASSERT_TRUE(refs) << refs.error().text();
  EXPECT_TRUE(refs->empty());
  auto fetched = run_until_done(io, session->fetch_messages({}));
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_TRUE(fetched->empty());
}

}  // namespace
}  // namespace envelark::imap

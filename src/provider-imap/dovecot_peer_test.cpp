// The IMAP session against a real Dovecot: sign-in, capabilities, folders, selection, reconnects,
// first-sync listing, changes, fetching and parts.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

#include "net/base64.h"
#include "peers.h"
#include "provider-imap/listing.h"
#include "provider-imap/peer_mailbox.h"
#include "provider-imap/session.h"
#include "provider-imap/set_aside.h"
#include "provider-imap/test_support.h"
#include "provider-imap/worker.h"

namespace envelark::imap {
namespace {

using namespace std::chrono_literals;

// An empty address means the server's TLS port. The server's CA file is handed over for either
// port; without it the sign-in fails with a Tls error, as UntrustedCertificateIsRefused shows by
// clearing it.
ImapProvider provider_for(const peers::Dovecot& dovecot, std::string address = {}) {
  return test_provider(address.empty() ? dovecot.imaps_address() : std::move(address),
                       dovecot.ca_file());
}

// The subject is also the local part of the Message-ID, so it must be text that suits both
// headers, and messages saved under different subjects get different ids.
std::string message(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHello.\r\n";
}

// The test framework builds a new fixture for each test, so each starts with its own server and
// fresh folders, and UIDs can be written into the expectations as plain numbers. Tests that need
// other server options build their own server instead.
class DovecotSession : public ::testing::Test {
 protected:
  // Returns null on failure, because a fatal assertion can't be used in a function that returns a
  // value. Callers must therefore assert the result before they use it.
  std::unique_ptr<ImapSession> open(const ImapProvider& provider, const std::string& secret) {
    auto session = run_until_done(io, open_imap_session(provider, secret));
    // What is streamed after the expectation is evaluated only when it fails, so error() isn't
    // asked of a successful result. The same pattern is used throughout these tests.
    EXPECT_TRUE(session) << session.error().text();
    return session ? std::move(*session) : nullptr;
  }

  // Declared before the server and outside the test bodies, so it outlives every session a test
  // holds in a local variable.
  asio::io_context io;
  peers::Dovecot dovecot;
};

TEST_F(DovecotSession, SignsInOverTlsAndOnThePlainLoopbackPort) {
  for (const auto& address : {dovecot.imaps_address(), dovecot.imap_address()}) {
    auto session = open(provider_for(dovecot, address), "secret");
    ASSERT_TRUE(session) << address;
    // The capabilities belong to the connection, not the session, so the test takes hold of the
    // live connection to read them. Being declared after the session, `live` is also destroyed
    // before it.
    auto live = run_until_done(io, live_imap_session(*session));
    ASSERT_TRUE(live);
    const auto& connection = *live->slot().connection;
    EXPECT_FALSE(connection.gmail);
    EXPECT_TRUE(connection.supports_idle);
    EXPECT_TRUE(connection.supports_move);
  }
}

TEST_F(DovecotSession, WrongPasswordNeedsSignInAndALineBreakIsNeverSent) {
  auto wrong = run_until_done(io, open_imap_session(provider_for(dovecot), "not it"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), SyncError::needs_sign_in());

  // The check takes the receiving and the sending address together. This call and the next differ
  // in the password alone, so the failure can only be due to that.
  auto checked =
      run_until_done(io, check_incoming_server(dovecot.imaps_address(), "smtps://localhost",
                                               "alice", "nope", provider_for(dovecot).connect));
  EXPECT_EQ(checked.error(), SyncError::needs_sign_in());
  auto good =
      run_until_done(io, check_incoming_server(dovecot.imaps_address(), "smtps://localhost",
                                               "alice", "secret", provider_for(dovecot).connect));
  EXPECT_TRUE(good) << good.error().text();
  // A bad sending address fails the check before any connection.
  EXPECT_EQ(
      run_until_done(io, check_incoming_server(dovecot.imaps_address(), "smtp://x.example", "alice",
                                               "secret", provider_for(dovecot).connect))
          .error(),
      SyncError::ours(FailureCode::Refused, "x.example needs an encrypted connection"));

  // The password holds a line feed, which would end the command line early if it were written out
  // as it stands.
  auto broken = run_until_done(io, open_imap_session(provider_for(dovecot), "sec\nret"));
  ASSERT_FALSE(broken);
  // The code is not the one a wrong password gives, since no sign-in took place to be turned down.
  // The text mustn't repeat the secret: the search is for the part before the line break, so
  // wording that merely contains those three letters, such as "seconds", would fail here too.
  EXPECT_EQ(broken.error().code(), FailureCode::Other);
  EXPECT_EQ(broken.error().text().find("sec"), std::string::npos);
}

// Not a fixture test, because each password needs a server set up with it. The first holds a
// double quote and a backslash, which must each be escaped inside a quoted string; the second
// holds bytes above 0x7F, which a quoted string can't carry.
TEST(DovecotPasswords, QuotedAndEightBitPasswordsArriveIntact) {
  asio::io_context io;
  // The quotable one goes as a quoted string, the 8-bit one as a literal.
  const std::string passwords[] = {"q\"u\\o te", "p\xC3\xA4ss w\xC3\xB6rd"};
  for (const auto& password : passwords) {
    peers::Dovecot dovecot({.users = {{"alice", password}}});
    auto session = run_until_done(io, open_imap_session(provider_for(dovecot), password));
    EXPECT_TRUE(session) << password << " " << ::testing::PrintToString(session.error());
  }
}

TEST_F(DovecotSession, UntrustedCertificateIsRefused) {
  auto provider = provider_for(dovecot);
  // With the extra CA gone, nothing vouches for the test server's certificate. The password stays
  // right, so only the certificate can make the sign-in fail.
  provider.connect.extra_ca_file.clear();
  auto session = run_until_done(io, open_imap_session(provider, "secret"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code(), FailureCode::Tls);
  // Only the beginning and the word "certificate" are checked, which leaves the reason in between
  // free to vary with the TLS library's wording.
  EXPECT_TRUE(session.error().text().starts_with("couldn't reach localhost: "))
      << session.error().text();
  EXPECT_NE(session.error().text().find("certificate"), std::string::npos)
      << session.error().text();
}

TEST(DovecotWithoutChangeTracking, IsRefusedAfterSignIn) {
  asio::io_context io;
  // The password is right, so the refusal has to come from the check for change tracking that
  // follows the sign-in, and it must be a plain refusal and not a request to sign in again.
  peers::Dovecot dovecot({.change_tracking = false});
  auto session = run_until_done(io, open_imap_session(provider_for(dovecot), "secret"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(),
            SyncError::refused(
                "This mail server is missing a feature Envelark needs to keep mail up to date."));
}

TEST_F(DovecotSession, ListsFoldersWithRolesAndCreatesFolders) {
  auto session = open(provider_for(dovecot), "secret");
  ASSERT_TRUE(session);
  auto created = run_until_done(io, session->create_folder("Snoozed"));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, "Snoozed");
  // Creating a folder that is there already succeeds and gives its name, so a caller can ask for a
  // folder without first looking for it.
  EXPECT_EQ(run_until_done(io, session->create_folder("Snoozed")), "Snoozed");
  EXPECT_EQ(run_until_done(io, session->create_folder("snoozed")), "snoozed");  // another folder
  // IMAP takes INBOX in any case as the same folder, so this gives the server's own spelling and
  // creates nothing. Other names do differ by case, as the line before shows.
  EXPECT_EQ(run_until_done(io, session->create_folder("Inbox")), "INBOX");
  // The name returned is the remote one, in IMAP's modified UTF-7. The letter é is U+00E9, whose
  // 16 bits 0000000011101001 split into 0, 14 and, padded with two zeros, 36: A, O and k in
  // base64, written &AOk-. The quotes are plain ASCII and stay as they are.
  EXPECT_EQ(run_until_done(io, session->create_folder("Café \"été\"")), "Caf&AOk- \"&AOk-t&AOk-\"");

  auto folders = run_until_done(io, session->list_remote_folders());
  ASSERT_TRUE(folders) << folders.error().text();
  // Keyed by the remote name, so the order in which the server lists the folders doesn't matter,
  // while a missing or an additional folder still makes the maps differ.
  std::map<std::string, std::pair<std::string, FolderRole>> found;
  for (const auto& f : *folders) found[f.remote_name] = {f.display_name, f.role};
  // The six folders with a role are there from the start; the three Custom ones were created
  // above. Neither the second "Snoozed" nor "Inbox" has added an entry, and the encoded name is
  // shown decoded.
  const std::map<std::string, std::pair<std::string, FolderRole>> expected = {
      {"INBOX", {"INBOX", FolderRole::Inbox}},
      {"Sent", {"Sent", FolderRole::Sent}},
      {"Drafts", {"Drafts", FolderRole::Drafts}},
      {"Trash", {"Trash", FolderRole::Trash}},
      {"Junk", {"Junk", FolderRole::Spam}},
      {"Archive", {"Archive", FolderRole::Archive}},
      {"Snoozed", {"Snoozed", FolderRole::Custom}},
      {"snoozed", {"snoozed", FolderRole::Custom}},
      {"Caf&AOk- \"&AOk-t&AOk-\"", {"Café \"été\"", FolderRole::Custom}},
  };
  EXPECT_EQ(found, expected);
}

TEST_F(DovecotSession, SelectsWithModSequencesAndLocatesMessages) {
  dovecot.save("alice", "INBOX", message("one"));
  dovecot.save("alice", "INBOX", message("two"));
  dovecot.save("alice", "Archive", message("three"));
  auto session = open(provider_for(dovecot), "secret");
  ASSERT_TRUE(session);
  auto text = run_until_done(io, session->folder_mark());
  ASSERT_TRUE(text) << text.error().text();
  auto position = read_position_json(*text);
  ASSERT_TRUE(position);
  EXPECT_EQ(position->folders.size(), 6u);
  // A new folder numbers its messages from 1, so the two saved have UIDs 1 and 2 and the next one
  // to come gets 3.
  const Mark inbox = position->folders.at("INBOX");
  EXPECT_EQ(inbox.exists, 2u);
  EXPECT_EQ(inbox.next, 3u);
  // A mod-sequence of 0 would mean that no change has been tracked yet, which is how the mark of a
  // rebuilt folder looks in a later test.
  EXPECT_GT(inbox.modseq, 0u);
  EXPECT_EQ(position->folders.at("Archive").exists, 1u);

  auto live = run_until_done(io, live_imap_session(*session));
  ASSERT_TRUE(live);
  auto& slot = live->slot();
  auto layout = run_until_done(io, known_imap_folders(slot));
  ASSERT_TRUE(layout);
  // A remote id is the folder's UIDVALIDITY, the UID and the folder name, joined by dots; this one
  // names the second message.
  const auto id = std::to_string(inbox.validity) + ".2.INBOX";
  EXPECT_EQ(run_until_done(io, locate_imap_message(slot, id, **layout)),
            (MessageLocation{"INBOX", 2}));
  // Locating a message selects its folder as a side effect, and the slot records that. The search
  // below relies on it, as it names no folder.
  EXPECT_EQ(slot.selected->first, "INBOX");
  // One off in the validity makes the id belong to another generation of the folder. UID 2 does
  // exist, but it mustn't be taken for that message: the result is a success that holds no
  // location, not an error.
  const auto stale = std::to_string(inbox.validity + 1) + ".2.INBOX";
  EXPECT_EQ(run_until_done(io, locate_imap_message(slot, stale, **layout)), std::nullopt);
  EXPECT_EQ(run_until_done(io, uid_search(slot, "ALL")), (std::vector<std::uint32_t>{1, 2}));

  // An 8-bit name goes out as a literal; the refusal leaves the connection usable.
  auto odd = run_until_done(io, select_imap_folder(slot, "T\xC3\xABst"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code(), FailureCode::Refused);
  // In IMAP a failed SELECT leaves no folder selected, even if one was before. If the slot still
  // named INBOX, later commands would be sent as though it were open.
  EXPECT_FALSE(slot.selected);
  EXPECT_TRUE(run_until_done(io, select_imap_folder(slot, "Archive")));
}

TEST_F(DovecotSession, ReconnectsAfterTheServerDropsTheConnection) {
  auto provider = provider_for(dovecot);
  provider.idle_check_after = 0s;  // every operation checks the connection first
  auto checked = open(provider, "secret");
  ASSERT_TRUE(checked);
  dovecot.kick("alice");
  // The check before the operation finds the dropped connection and replaces it, so the caller
  // sees no failure.
  auto folders = run_until_done(io, checked->list_remote_folders());
  EXPECT_TRUE(folders) << folders.error().text();

  provider.idle_check_after = 1h;  // now the dead connection is found by the operation itself
  auto unchecked = open(provider, "secret");
  ASSERT_TRUE(unchecked);
  dovecot.kick("alice");
  // With no check due, the list command itself runs into the closed connection. It reports that
  // once and isn't repeated silently; the next call then opens a new connection and succeeds.
  auto failed = run_until_done(io, unchecked->list_remote_folders());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), FailureCode::Closed);
  auto again = run_until_done(io, unchecked->list_remote_folders());
  EXPECT_TRUE(again) << again.error().text();
}

// Takes the number after the first dot: of "7.42.INBOX" it parses "42.INBOX", and the conversion
// stops at the next dot, giving 42. Dots in a folder name do no harm, as they come later.
std::uint32_t uid_of(const std::string& remote_id) {
  const auto first = remote_id.find('.');
  return static_cast<std::uint32_t>(std::stoul(remote_id.substr(first + 1)));
}

TEST_F(DovecotSession, PagesThroughAndFetches1200Messages) {
  dovecot.deliver("alice", "INBOX", numbered_range(1, 1200));
  dovecot.save("alice", "Archive", numbered(5000));
  auto session = open(provider_for(dovecot), "secret");
  ASSERT_TRUE(session);

  std::vector<std::string> ids;
  std::optional<std::string> after;
  std::map<std::string, std::string> subjects;
  // Each page continues after the last id of the one before, and an empty page ends the walk. The
  // 1201 messages fill six pages of 200 and one of a single message, so the eighth is the empty
  // one; the limit of ten only keeps a walk that never ends from hanging the test.
  for (int page = 0; page < 10; ++page) {
    auto refs = run_until_done(io, session->list_message_refs(after, 200));
    ASSERT_TRUE(refs) << refs.error().text();
    if (refs->empty()) break;
    auto fetched = run_until_done(io, session->fetch_messages(*refs));
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_EQ(fetched->size(), refs->size());
    for (const auto& record : *fetched) {
      // Keyed by remote id so that the check at the end can tell whether each subject came back
      // with the id it belongs to, not just that all arrived.
      subjects[record.message.remote_id] = record.message.subject;
    }
    ids.insert(ids.end(), refs->begin(), refs->end());
    after = refs->back();
  }
  ASSERT_EQ(ids.size(), 1201u);
  // Together with the count above this rules out both kinds of error: a message listed twice in
  // place of one left out would keep the count but shrink the set.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1201u);
  // Newest first within each folder, the folders one after the other.
  std::vector<std::uint32_t> inbox;
  for (const auto& id : ids) {
    if (id.ends_with(".INBOX")) inbox.push_back(uid_of(id));
  }
  ASSERT_EQ(inbox.size(), 1200u);
  // Newest first means UID 1200 at index 0 and UID 1 at index 1199.
  for (std::uint32_t i = 0; i < 1200; ++i) EXPECT_EQ(inbox[i], 1200 - i);
  const auto archive = std::ranges::find_if(ids, [](auto& id) { return id.ends_with(".Archive"); });
  ASSERT_NE(archive, ids.end());
  // Which folder comes first is left open, but the single archived message must stand at one end.
  // Anywhere else it would split the inbox.
  EXPECT_TRUE(archive == ids.begin() || archive == ids.end() - 1);
  EXPECT_EQ(subjects.size(), 1201u);
  for (const auto& id : ids) {
    if (id.ends_with(".INBOX")) {
      // The messages were delivered in order to an empty folder, so message n has UID n and its
      // subject can be worked out from the id.
      EXPECT_EQ(subjects[id], "Message " + std::to_string(uid_of(id))) << id;
    }
  }
}

// Each fetched message's remote id and subject, in the order fetched; none for a failed fetch.
using Records = std::vector<std::pair<std::string, std::string>>;
// A failed fetch becomes an empty list, which differs from any list of real records, so callers
// can compare without checking first. Two failures would compare equal, though, so the tests also
// check the size or the ids of the result they compare against.
Records fetched_records(const SyncResult<std::vector<store::IncomingMessage>>& fetched) {
  Records records;
  if (!fetched) return records;
  for (const auto& record : *fetched)
    records.emplace_back(record.message.remote_id, record.message.subject);
  return records;
}

// A fetch lets the connection go before it converts its last answers, so that the operations
// queued behind it take their turns meanwhile: side by side, each fetch still brings exactly
// what it brings alone, in the same order, over folders and passes of several commands.
TEST_F(DovecotSession, FetchesQueuedBehindOneAnotherBringWhatEachBringsAlone) {
  using namespace asio::experimental::awaitable_operators;
  dovecot.deliver("alice", "INBOX", numbered_range(1, 130));
  dovecot.deliver("alice", "Archive", numbered_range(131, 140));
  auto session = open(provider_for(dovecot), "secret");
  ASSERT_TRUE(session);
  auto all = run_until_done(io, session->list_message_refs(std::nullopt, 200));
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 140u);
  // The listing has 130 inbox and 10 archived messages, cut at 125. If the inbox comes first, the
  // second list crosses into the archive (5 and 10); if the archive does, the first list does (10
  // and 115). Either way one fetch spans both folders.
  const std::vector<std::string> first(all->begin(), all->begin() + 125);
  const std::vector<std::string> second(all->begin() + 125, all->end());
  const auto records_of = fetched_records;
  const Records first_alone = records_of(run_until_done(io, session->fetch_messages(first)));
  const Records second_alone = records_of(run_until_done(io, session->fetch_messages(second)));
  const auto ids_of = [](const Records& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.first);
    std::ranges::sort(ids);
    return ids;
  };
  const auto sorted = [](std::vector<std::string> ids) {
    std::ranges::sort(ids);
    return ids;
  };
  // Sorted on both sides, because a fetch may bring the messages in another order than they were
  // asked for. Below, the records are compared unsorted: the order may differ from the request,
  // but not between two runs of the same fetch.
  ASSERT_EQ(ids_of(first_alone), sorted(first));
  ASSERT_EQ(ids_of(second_alone), sorted(second));

  // The operator starts all three on the same io_context and waits for all of them. A SyncResult
  // with a failure is an ordinary value to it, so one failed operation doesn't cancel the others
  // and each result can be judged by itself.
  auto together = run_until_done(io, session->fetch_messages(first) &&
                                         session->list_message_refs(std::nullopt, 200) &&
                                         session->fetch_messages(second));
  EXPECT_EQ(records_of(std::get<0>(together)), first_alone);
  ASSERT_TRUE(std::get<1>(together));
  EXPECT_EQ(*std::get<1>(together), *all);
  EXPECT_EQ(records_of(std::get<2>(together)), second_alone);
  // And the connection is still the one to use.
  EXPECT_EQ(records_of(run_until_done(io, session->fetch_messages(second))), second_alone);
}

// Fetches that overlap run on two connections, the second opened for them: each brings what it
// brings alone, including a listing on the second connection that continues one made on the
// first. The second connection is let go by a later operation once it has stood unused as long
// as a connection may before it is checked.
TEST_F(DovecotSession, OverlappingFetchesTakeASecondConnectionThatIsLaterLetGo) {
  using namespace asio::experimental::awaitable_operators;
  dovecot.deliver("alice", "INBOX", numbered_range(1, 260));
  dovecot.deliver("alice", "Archive", numbered_range(261, 300));
  auto provider = provider_for(dovecot);
  // Long enough that the second connection isn't let go during the first half of the test, where
  // its count is checked twice.
  provider.idle_check_after = 1h;
  auto session = open(provider, "secret");
  ASSERT_TRUE(session);
  auto first = run_until_done(io, session->list_message_refs(std::nullopt, 150));
  ASSERT_TRUE(first) << first.error().text();
  // Continues after the last id of the first page, so the two lists share no message and together
  // hold all 300.
  auto second = run_until_done(io, session->list_message_refs(first->back(), 150));
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(first->size() + second->size(), 300u);
  // Sorts the records, unlike the test before: here only what a fetch brings is compared, not the
  // order it comes in.
  const auto records_of = [](const SyncResult<std::vector<store::IncomingMessage>>& fetched) {
    Records records = fetched_records(fetched);
    std::ranges::sort(records);
    return records;
  };
  const Records first_alone = records_of(run_until_done(io, session->fetch_messages(*first)));
  const Records second_alone = records_of(run_until_done(io, session->fetch_messages(*second)));
  ASSERT_EQ(first_alone.size(), 150u);
  ASSERT_EQ(second_alone.size(), 150u);
  // So far each operation waited for the one before, so no second connection was needed. This is
  // the baseline for the count of two below.
  EXPECT_EQ(dovecot.connections_of("alice"), 1u);

  // Two fetches and the listing after them, all at once.
  auto together =
      run_until_done(io, session->fetch_messages(*first) && session->fetch_messages(*second) &&
                             session->list_message_refs(second->back(), 150));
  EXPECT_EQ(records_of(std::get<0>(together)), first_alone);
  EXPECT_EQ(records_of(std::get<1>(together)), second_alone);
  ASSERT_TRUE(std::get<2>(together));
  // The listing starts after the very last message, so it must come back empty, whichever
  // connection it runs on.
  EXPECT_TRUE(std::get<2>(together)->empty());
  EXPECT_EQ(dovecot.connections_of("alice"), 2u);
  // A listing that finds the first connection busy continues on the second.
  auto listed_beside = run_until_done(
      io, session->fetch_messages(*second) && session->list_message_refs(first->back(), 150));
  EXPECT_EQ(records_of(std::get<0>(listed_beside)), second_alone);
  ASSERT_TRUE(std::get<1>(listed_beside));
  // The position to continue from came from a listing on the first connection. The same page as
  // before shows that the second connection needs nothing but the id to go on from there.
  EXPECT_EQ(*std::get<1>(listed_beside), *second);
  EXPECT_EQ(dovecot.connections_of("alice"), 2u);

  // A session that checks a connection unused for any time at all lets its second one go at
  // its next operation.
  provider.idle_check_after = 0s;
  auto checking = open(provider, "secret");
  ASSERT_TRUE(checking);
  auto both =
      run_until_done(io, checking->fetch_messages(*first) && checking->fetch_messages(*second));
  EXPECT_EQ(records_of(std::get<0>(both)), first_alone);
  EXPECT_EQ(records_of(std::get<1>(both)), second_alone);
  // Connections end on the server a moment after the client closes them.
  const auto settled_at = [&](std::size_t count) {
    for (int tries = 0; tries < 200 && dovecot.connections_of("alice") != count; ++tries) {
      std::this_thread::sleep_for(25ms);
    }
    return dovecot.connections_of("alice");
  };
  // The server counts connections by user, not by session. The first session's two have to be gone
  // before the count says anything about this one's own two.
  session.reset();
  EXPECT_EQ(settled_at(2), 2u);
  // Any operation will do here: with an allowed idle time of zero, the second connection is
  // already overdue when it starts, and only the first remains.
  ASSERT_TRUE(run_until_done(io, checking->list_remote_folders()));
  EXPECT_EQ(settled_at(1), 1u);
}

// A server that takes one connection per user turns the second away at sign-in: overlapping
// fetches then take turns on the one connection and each still brings what it brings alone.
TEST(DovecotWithOneConnection, OverlappingFetchesTakeTurnsOnTheOne) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  peers::Dovecot dovecot({.most_connections = 1});
  dovecot.deliver("alice", "INBOX", numbered_range(1, 120));
  auto session = run_until_done(io, open_imap_session(provider_for(dovecot), "secret"));
  ASSERT_TRUE(session) << session.error().text();
  // The first star opens the result, the second the pointer to the session in it.
  auto& live = **session;
  auto first = run_until_done(io, live.list_message_refs(std::nullopt, 60));
  ASSERT_TRUE(first) << first.error().text();
  auto second = run_until_done(io, live.list_message_refs(first->back(), 60));
  ASSERT_TRUE(second) << second.error().text();
  const Records first_alone = fetched_records(run_until_done(io, live.fetch_messages(*first)));
  const Records second_alone = fetched_records(run_until_done(io, live.fetch_messages(*second)));
  ASSERT_EQ(first_alone.size(), 60u);
  ASSERT_EQ(second_alone.size(), 60u);
  // The first round is the one in which the server turns the second connection away. The second
  // round shows that this does no lasting harm: the fetches still bring everything, and the count
  // stays at one.
  for (int time = 0; time < 2; ++time) {
    SCOPED_TRACE(time == 0 ? "the second connection turned away" : "once more after that");
    auto together =
        run_until_done(io, live.fetch_messages(*first) && live.fetch_messages(*second) &&
                               live.list_message_refs(second->back(), 60));
    EXPECT_EQ(fetched_records(std::get<0>(together)), first_alone);
    EXPECT_EQ(fetched_records(std::get<1>(together)), second_alone);
    ASSERT_TRUE(std::get<2>(together)) << std::get<2>(together).error().text();
    EXPECT_TRUE(std::get<2>(together)->empty());
    EXPECT_EQ(dovecot.connections_of("alice"), 1u);
  }
}

TEST_F(DovecotSession, AWalkOverAFolderNamedTwiceEndsWithEachMessageOnce) {
  dovecot.deliver("alice", "INBOX", numbered_range(1, 250));
  dovecot.deliver("alice", "Archive", numbered_range(251, 253));
  auto session = open(provider_for(dovecot), "secret");
  ASSERT_TRUE(session);
  {
    // A layout that names the inbox again after the archive, as a listing may.
    auto live = run_until_done(io, live_imap_session(*session));
    ASSERT_TRUE(live);
    // The layout is put straight into the slot, since a real server wouldn't list a folder twice.
    // The slot shares it as a constant, so it is replaced whole, not edited in place. The block
    // ends before the walk, which then uses this layout.
    FolderLayout layout;
    layout.inbox = "INBOX";
    layout.sync_folders = {"INBOX", "Archive", "INBOX"};
    live->slot().layout = std::make_shared<const FolderLayout>(std::move(layout));
  }
  std::vector<std::string> ids;
  std::optional<std::string> after;
  bool ended = false;
  // An id in the second INBOX entry looks just like one in the first, so a walk that went by the
  // id alone could start over from there for ever. Six pages are more than the two needed, and
  // `ended` tells a finished walk from one that was cut off.
  for (int page = 0; page < 6 && !ended; ++page) {
    auto refs = run_until_done(io, session->list_message_refs(after, 200));
    ASSERT_TRUE(refs) << refs.error().text();
    // A page that isn't full is the last, so 253 messages take a page of 200 and one of 53. The
    // position is kept if a page is empty, as there is no last id to take.
    ended = refs->size() < 200;
    ids.insert(ids.end(), refs->begin(), refs->end());
    if (!refs->empty()) after = refs->back();
  }
  EXPECT_TRUE(ended);
  // 250 and 3: the second INBOX entry adds nothing. Walked again, it would bring the count to 503.
  EXPECT_EQ(ids.size(), 253u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// One message whose file the server can't open (as a damaged or misplaced Maildir file): the
// walk and its fetches bring every other message of every folder, in the same calls, and set
// that one aside. Dovecot ends the connection over it by default, and with imap_fetch_failure
// = no-after answers NO and ends it when the message is asked for again.
TEST(DovecotDamagedMessage, IsSetAsideAndEveryOtherMessageFetched) {
  // Both ways the server can react are tried, each on a server of its own, with the same outcome
  // expected.
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "NO" : "BYE");
    asio::io_context io;
    peers::Dovecot dovecot({.refuse_unreadable = refuse});
    dovecot.deliver("alice", "INBOX", numbered_range(1, 120));
    dovecot.deliver("alice", "Archive", numbered_range(121, 125));
    std::vector<std::filesystem::path> files;
    for (const auto& file :
         std::filesystem::directory_iterator(dovecot.maildir("alice", "INBOX") + "/new")) {
      files.push_back(file.path());
    }
    // A directory is read in no particular order. The names sort in the order of delivery, so
    // index 59 is message 60, which the UID check at the end confirms.
    std::ranges::sort(files);
    ASSERT_EQ(files.size(), 120u);
    // Without read permission the server can still list the message but not open it. Root isn't
    // held back by permissions, so this works only if the server reads mail as another user.
    std::filesystem::permissions(files[59], std::filesystem::perms::none);  // message 60

    auto session = run_until_done(io, open_imap_session(provider_for(dovecot), "secret"));
    ASSERT_TRUE(session) << session.error().text();
    std::set<std::string> subjects;
    std::vector<std::string> set_aside;
    std::optional<std::string> after;
    for (int page = 0; page < 3; ++page) {
      auto refs = run_until_done(io, (*session)->list_message_refs(after, 100));
      ASSERT_TRUE(refs) << refs.error().text();
      if (refs->empty()) break;
      auto fetched = run_until_done(io, (*session)->fetch_messages(*refs));
      ASSERT_TRUE(fetched) << fetched.error().text();
      for (const auto& record : *fetched) subjects.insert(record.message.subject);
      // Taken after each fetch, as a caller would. Message 60 falls in the first page whichever
      // folder is listed first, so the total of one at the end also shows that the second page
      // doesn't hand it over again.
      for (auto& message : (*session)->take_set_aside()) {
        EXPECT_EQ(message.stand_in.message.text, std::string(kUnreadableNote));
        EXPECT_EQ(message.stand_in.folders, (std::vector<std::string>{"INBOX"}));
        set_aside.push_back(std::move(message.remote_id));
      }
      after = refs->back();
    }
    EXPECT_EQ(subjects.size(), 124u);
    EXPECT_FALSE(subjects.contains("Message 60"));
    // Message 61 is the damaged one's neighbour in the same folder, and 125 lies in the other
    // folder: neither is lost along with it.
    EXPECT_TRUE(subjects.contains("Message 61") && subjects.contains("Message 125"));
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(uid_of(set_aside[0]), 60u);
  }
}

TEST_F(DovecotSession, ReportsChangesSinceAPositionAndAResetFolder) {
  dovecot.deliver("alice", "INBOX", numbered_range(1, 10));
  auto session = open(provider_for(dovecot), "secret");
  ASSERT_TRUE(session);
  auto start = run_until_done(io, session->folder_mark());
  ASSERT_TRUE(start) << start.error().text();
  const auto validity = read_position_json(*start)->folders.at("INBOX").validity;
  // Builds ids under the validity the inbox had at the start. They are compared with what comes
  // back both before and after the folder is rebuilt.
  const auto id = [&](int uid) {
    return std::to_string(validity) + "." + std::to_string(uid) + ".INBOX";
  };

  // Three kinds of change after the starting position: a flag on 3, the removal of 5 and the
  // arrival of 11. They leave ten messages, as many as before, so the count alone wouldn't give
  // the removal away.
  ASSERT_EQ(
      dovecot.doveadm({"flags", "add", "-u", "alice", "\\Flagged", "mailbox", "INBOX", "uid", "3"}),
      0);
  ASSERT_EQ(dovecot.doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "uid", "5"}), 0);
  dovecot.save("alice", "INBOX", numbered(11));

  auto changes = run_until_done(io, session->folder_changes(*start));
  ASSERT_TRUE(changes) << changes.error().text();
  // The flagged and the new message are both reported as changed. The removed one isn't: it shows
  // only by its absence from the list of those present.
  EXPECT_EQ(changes->changed, (std::vector<std::string>{id(3), id(11)}));
  EXPECT_FALSE(changes->more);
  // Ten were there, one arrived, ten are there: one went, so everything was listed.
  ASSERT_TRUE(changes->present);
  std::vector<std::string> expected_present;
  for (int uid : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11}) expected_present.push_back(id(uid));
  EXPECT_EQ(*changes->present, expected_present);
  const Mark inbox = read_position_json(changes->position)->folders.at("INBOX");
  EXPECT_EQ(inbox.exists, 10u);
  EXPECT_EQ(inbox.next, 12u);

  auto quiet = run_until_done(io, session->folder_changes(changes->position));
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_TRUE(quiet->changed.empty());
  // No value means that the folder wasn't listed, which differs from an empty list, where every
  // message would be gone. The position comes back unchanged too, so asking again costs nothing
  // new.
  EXPECT_EQ(quiet->present, std::nullopt);
  EXPECT_EQ(quiet->position, changes->position);

  // A message that another client moved away is gone; one still there isn't.
  dovecot.save("alice", "Archive", numbered(12));
  ASSERT_EQ(dovecot.doveadm({"move", "-u", "alice", "Archive", "mailbox", "INBOX", "uid", "4"}), 0);
  // One id of each kind: 2 is still there, 4 is now in the archive, 99 never existed and the last
  // isn't an id at all. An id names a place in a folder, so 4 counts as gone although the message
  // lives on; text that can't be read as an id is left out, not reported as gone.
  auto gone = run_until_done(io, session->gone_from_server({id(2), id(4), id(99), "not-an-id"}));
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(*gone, (std::vector<std::string>{id(4), id(99)}));

  // A rebuilt folder starts over from nothing, with what it holds now under the new ids.
  dovecot.set_uid_validity("alice", "INBOX", validity + 100);
  // Nothing is reported as changed in this call; the old ids are matched to new ones through
  // `renumbered`, and `more` tells the caller to ask again from the new position.
  auto rebuilt = run_until_done(io, session->folder_changes(changes->position));
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_TRUE(rebuilt->changed.empty());
  EXPECT_TRUE(rebuilt->more);
  ASSERT_EQ(rebuilt->renumbered.size(), 1u);
  EXPECT_EQ(rebuilt->renumbered[0].folder, "INBOX");
  std::vector<std::string> renumbered, message_ids;
  for (const auto& message : rebuilt->renumbered[0].messages) {
    renumbered.push_back(message.remote_id);
    message_ids.push_back(message.rfc_id.value_or(""));
  }
  const auto new_id = [&](int uid) {
    return std::to_string(validity + 100) + "." + std::to_string(uid) + ".INBOX";
  };
  std::vector<std::string> expected_ids, expected_message_ids;
  // The UIDs are the same as before and only the validity in front of them differs. Both 5, which
  // was expunged, and 4, which was moved, are missing. The Message-IDs are what lets a caller
  // recognise a message under its new id.
  for (int uid : {1, 2, 3, 6, 7, 8, 9, 10, 11}) {
    expected_ids.push_back(new_id(uid));
    expected_message_ids.push_back("m" + std::to_string(uid) + "@example.org");
  }
  EXPECT_EQ(renumbered, expected_ids);
  EXPECT_EQ(message_ids, expected_message_ids);
  // UID 2 still exists, but the old id carries the old validity, so it no longer names anything.
  auto old_ids = run_until_done(io, session->gone_from_server({id(2)}));
  ASSERT_TRUE(old_ids) << old_ids.error().text();
  EXPECT_EQ(*old_ids, std::vector<std::string>{id(2)});
  // The new mark has the new validity but otherwise stands as if nothing had been seen, so the
  // next call finds all nine messages as new.
  EXPECT_EQ(read_position_json(rebuilt->position)->folders.at("INBOX"),
            (Mark{validity + 100, 1, 0, 0}));
  // On a new connection: Dovecot stops reporting the mod-sequences of a folder whose UIDVALIDITY
  // doveadm changed under a connection that has it open.
  auto later = open(provider_for(dovecot), "secret");
  ASSERT_TRUE(later);
  // Continues from the rebuilt mark: the nine inbox messages now come as changed, under the ids
  // announced before. As the validity matches this time, nothing is renumbered again.
  auto refill = run_until_done(io, later->folder_changes(rebuilt->position));
  ASSERT_TRUE(refill) << refill.error().text();
  std::vector<std::string> refilled;  // the Archive's two arrivals besides
  std::ranges::copy_if(refill->changed, std::back_inserter(refilled),
                       [](const std::string& changed) { return changed.ends_with(".INBOX"); });
  EXPECT_EQ(refilled, expected_ids);
  EXPECT_TRUE(refill->renumbered.empty());
}

TEST_F(DovecotSession, AttachmentBytesAndTheRawSourceComeBackExactly) {
  std::string binary;
  // As 7 is odd, each run of 256 steps goes through all 256 byte values, and the added i / 256
  // shifts the pattern by one from run to run. So NUL, CR and LF are all in it, and a block lost
  // or swapped would show.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 7 + i / 256) & 0xFF);
  const std::string encoded = [&] {
    const std::string flat = net::base64_encode(binary);
    std::string lines;
    // The 3000 bytes make 4000 characters: 52 lines of 76 and a last one of 48. The line breaks
    // must be dropped again in decoding.
    for (std::size_t at = 0; at < flat.size(); at += 76) lines += flat.substr(at, 76) + "\r\n";
    return lines;
  }();
  const std::string raw =
      "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: files\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename*=utf-8''donn%C3%A9es.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      encoded +
      "--b\r\nContent-Type: text/plain; charset=utf-8; name=\"note.txt\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9 =3D ok\r\n--b--\r\n";
  dovecot.save("alice", "INBOX", raw);
  auto provider = provider_for(dovecot);
  auto session = open(provider, "secret");
  ASSERT_TRUE(session);
  auto refs = run_until_done(io, session->list_message_refs(std::nullopt, 200));
  ASSERT_TRUE(refs && refs->size() == 1u);
  auto fetched = run_until_done(io, session->fetch_messages(*refs));
  ASSERT_TRUE(fetched && fetched->size() == 1u);
  const auto& message = fetched->front().message;
  EXPECT_EQ(message.text, "See attached.");  // the named text part is a file, not body
  ASSERT_EQ(message.attachments.size(), 2u);
  const auto& file = message.attachments[0];
  EXPECT_EQ(file.name, "données.bin");
  // The 2 is the part's place in the message, after the text part, and the rest is the message's
  // id, so the reference alone is enough to fetch the bytes.
  EXPECT_EQ(file.blob_ref, "b:2:" + refs->front());
  EXPECT_EQ(run_until_done(io, session->fetch_part(file.blob_ref)), binary);
  EXPECT_EQ(message.attachments[1].name, "note.txt");
  auto note = run_until_done(io, session->fetch_part(message.attachments[1].blob_ref));
  ASSERT_TRUE(note) << note.error().text();
  // In quoted-printable =C3=A9 stands for the two bytes of é and =3D for the equals sign. The line
  // break before the closing boundary belongs to the boundary, so the file ends without one.
  EXPECT_EQ(*note, "café = ok");

  // Takes the provider and the password, not the open session. The source must match what was
  // saved byte for byte, with encodings and boundaries left alone.
  EXPECT_EQ(run_until_done(io, imap_raw_message(provider, "secret", refs->front())), raw);
  EXPECT_EQ(run_until_done(io, imap_raw_message(provider, "secret", "1.99.INBOX")).error(),
            SyncError::refused(std::string(kMessageGone)));
}

// Files past the fetched prefix, which can't measure them: their two ends, fetched apart, tell
// their decoded sizes exactly, whatever the last group's padding and the length of the lines.
TEST_F(DovecotSession, FilesPastThePrefixHaveTheirExactSizes) {
  struct File {
    std::size_t bytes;
    std::size_t line;  // characters a line
  };
  // The sizes leave 2, 0, 1 and 1 bytes over after groups of three, so they end in one, no, two
  // and two padding signs. The first two both encode to 2,796,204 characters in lines of 76: only
  // the padding tells them apart, so a size worked out from the encoded length alone would be
  // wrong for one of them.
  const File files[] = {{2'097'152, 76}, {2'097'153, 76}, {2'097'154, 72}, {1'000'000, 64}};
  std::string raw =
      "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: big files\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n";
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const std::string flat = net::base64_encode(std::string(files[i].bytes, 'x'));
    raw += "--b\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) +
           ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // The line length varies between the files because the breaks count towards the size the
    // server reports and have to be taken off again to get the decoded size.
    for (std::size_t at = 0; at < flat.size(); at += files[i].line) {
      raw += flat.substr(at, files[i].line) + "\r\n";
    }
  }
  raw += "--b--\r\n";
  dovecot.save("alice", "INBOX", raw);
  auto session = open(provider_for(dovecot), "secret");
  ASSERT_TRUE(session);
  auto refs = run_until_done(io, session->list_message_refs(std::nullopt, 200));
  ASSERT_TRUE(refs && refs->size() == 1u);
  auto fetched = run_until_done(io, session->fetch_messages(*refs));
  ASSERT_TRUE(fetched && fetched->size() == 1u);
  const auto& attachments = fetched->front().message.attachments;
  // Fatal, because the loop below indexes the attachments by the position of the files they were
  // made from.
  ASSERT_EQ(attachments.size(), std::size(files));
  for (std::size_t i = 0; i < std::size(files); ++i) {
    // Exact, not rounded to a group of three. The files themselves aren't fetched here, so the
    // size has to come from the message fetch alone.
    EXPECT_EQ(attachments[i].size, files[i].bytes) << attachments[i].name;
  }
}

}  // namespace
}  // namespace envelark::imap

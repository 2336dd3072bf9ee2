// The IMAP session against a real Dovecot: sign-in, capabilities, folders, selection, reconnects.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "peers.h"
#include "provider-imap/session.h"
#include "provider-imap/test_support.h"
#include "provider-imap/worker.h"

namespace envelark::imap {
namespace {

using namespace std::chrono_literals;
using Kind = SyncError::Kind;

ImapProvider provider_for(const peers::Dovecot& dovecot, std::string address = {}) {
  return test_provider(address.empty() ? dovecot.imaps_address() : std::move(address),
                       dovecot.ca_file());
}

std::string message(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nHello.\r\n";
}

class DovecotSession : public ::testing::Test {
 protected:
  std::unique_ptr<ImapSession> open(const ImapProvider& provider, const std::string& secret) {
    auto session = run_until_done(io, open_imap_session(provider, secret));
    EXPECT_TRUE(session) << session.error().text();
    return session ? std::move(*session) : nullptr;
  }

  asio::io_context io;
  peers::Dovecot dovecot;
};

TEST_F(DovecotSession, SignsInOverTlsAndOnThePlainLoopbackPort) {
  for (const auto& address : {dovecot.imaps_address(), dovecot.imap_address()}) {
    auto session = open(provider_for(dovecot, address), "secret");
    ASSERT_TRUE(session) << address;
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
      SyncError::refused("x.example needs an encrypted connection"));

  auto broken = run_until_done(io, open_imap_session(provider_for(dovecot), "sec\nret"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Kind::Other);
  EXPECT_EQ(broken.error().text().find("sec"), std::string::npos);
}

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
  provider.connect.extra_ca_file.clear();
  auto session = run_until_done(io, open_imap_session(provider, "secret"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), Kind::Other);
  EXPECT_TRUE(session.error().text().starts_with("couldn't reach localhost: "))
      << session.error().text();
  EXPECT_NE(session.error().text().find("certificate"), std::string::npos)
      << session.error().text();
}

TEST(DovecotWithoutChangeTracking, IsRefusedAfterSignIn) {
  asio::io_context io;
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
  EXPECT_EQ(run_until_done(io, session->create_folder("snoozed")), "Snoozed");
  EXPECT_EQ(run_until_done(io, session->create_folder("Café \"été\"")), "Caf&AOk- \"&AOk-t&AOk-\"");

  auto folders = run_until_done(io, session->list_remote_folders());
  ASSERT_TRUE(folders) << folders.error().text();
  std::map<std::string, std::pair<std::string, FolderRole>> found;
  for (const auto& f : *folders) found[f.remote_name] = {f.display_name, f.role};
  const std::map<std::string, std::pair<std::string, FolderRole>> expected = {
      {"INBOX", {"INBOX", FolderRole::Inbox}},
      {"Sent", {"Sent", FolderRole::Sent}},
      {"Drafts", {"Drafts", FolderRole::Drafts}},
      {"Trash", {"Trash", FolderRole::Trash}},
      {"Junk", {"Junk", FolderRole::Spam}},
      {"Archive", {"Archive", FolderRole::Archive}},
      {"Snoozed", {"Snoozed", FolderRole::Custom}},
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
  const Mark inbox = position->folders.at("INBOX");
  EXPECT_EQ(inbox.exists, 2u);
  EXPECT_EQ(inbox.next, 3u);
  EXPECT_GT(inbox.modseq, 0u);
  EXPECT_EQ(position->folders.at("Archive").exists, 1u);

  auto live = run_until_done(io, live_imap_session(*session));
  ASSERT_TRUE(live);
  auto& slot = live->slot();
  auto layout = run_until_done(io, known_imap_folders(slot));
  ASSERT_TRUE(layout);
  const auto id = std::to_string(inbox.validity) + ".2.INBOX";
  EXPECT_EQ(run_until_done(io, locate_imap_message(slot, id, **layout)),
            (MessageLocation{"INBOX", 2}));
  EXPECT_EQ(slot.selected->first, "INBOX");
  const auto stale = std::to_string(inbox.validity + 1) + ".2.INBOX";
  EXPECT_EQ(run_until_done(io, locate_imap_message(slot, stale, **layout)), std::nullopt);
  EXPECT_EQ(run_until_done(io, uid_search(slot, "ALL")), (std::vector<std::uint32_t>{1, 2}));

  // An 8-bit name goes out as a literal; the refusal leaves the connection usable.
  auto odd = run_until_done(io, select_imap_folder(slot, "T\xC3\xABst"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), Kind::Refused);
  EXPECT_FALSE(slot.selected);
  EXPECT_TRUE(run_until_done(io, select_imap_folder(slot, "Archive")));
}

TEST_F(DovecotSession, ReconnectsAfterTheServerDropsTheConnection) {
  auto provider = provider_for(dovecot);
  provider.idle_check_after = 0s;  // every operation checks the connection first
  auto checked = open(provider, "secret");
  ASSERT_TRUE(checked);
  dovecot.kick("alice");
  auto folders = run_until_done(io, checked->list_remote_folders());
  EXPECT_TRUE(folders) << folders.error().text();

  provider.idle_check_after = 1h;  // now the dead connection is found by the operation itself
  auto unchecked = open(provider, "secret");
  ASSERT_TRUE(unchecked);
  dovecot.kick("alice");
  auto failed = run_until_done(io, unchecked->list_remote_folders());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Other);
  auto again = run_until_done(io, unchecked->list_remote_folders());
  EXPECT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace envelark::imap

// Sending a queued mail through the SMTP sink and filing it in Dovecot's Sent; the search that
// keeps a mail from going out twice; refusals made before anything connects.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "peers.h"
#include "provider-imap/peer_mailbox.h"
#include "provider-imap/send.h"

namespace envelark::imap {
namespace {

using Mode = peers::SmtpSink::Mode;

int count_of(const std::string& text, const std::string& word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

class SendPeer : public ::testing::Test {
 protected:
  SendPeer() : sink({.mode = Mode::Plain}), files("envelark-send-files") {
    provider = test_provider(dovecot.imaps_address(), dovecot.ca_file());
    provider.smtp_address = sink.address();
  }
  std::unique_ptr<ImapSession> open(const ImapProvider& with) {
    auto opened = run_until_done(io, open_imap_session(with, "secret"));
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? std::move(*opened) : nullptr;
  }
  store::OutgoingMail mail(std::string id, std::string to = "bob@example.org") {
    store::OutgoingMail mail;
    mail.message_id = std::move(id);
    mail.from = {"Alice", "alice@example.org"};
    mail.to = {{"Bob", std::move(to)}};
    mail.bcc = {{std::nullopt, "hidden@example.org"}};
    mail.subject = "Report";
    mail.text = "Here it is.\n.\n";
    mail.html = "<p>Here it is.</p>";
    const std::string path = files.path() + "/report.pdf";
    std::ofstream(path, std::ios::binary) << std::string("%PDF\0\x01\r\n", 8);
    mail.attachments = {{"report.pdf", "application/pdf", path}};
    mail.sent = "Sent";
    mail.drafts = "Drafts";
    return mail;
  }
  SyncResult<void> send(ImapSession& session, store::OutgoingMail queued) {
    return send(session, store::Send{std::move(queued)});
  }
  SyncResult<void> send(ImapSession& session, store::Send queued) {
    return run_until_done(io, session.apply_op(std::move(queued)));
  }
  // The Sent folder's messages as a second client reads them, whole.
  std::vector<std::pair<std::string, bool>> sent_copies() {
    auto observer = open(provider);
    std::vector<std::pair<std::string, bool>> copies;
    auto live = run_until_done(io, live_imap_session(*observer));
    auto mark = run_until_done(io, select_imap_folder(live->slot(), "Sent"));
    if (!mark || mark->exists == 0) return copies;
    const UntaggedHandler on_fetch = [&](const Response& response) {
      if (!response.is("FETCH")) return;
      const auto fetched = read_fetched_message(response.data.front());
      copies.emplace_back(fetched.body_prefix, fetched.seen);
    };
    Command fetch("UID FETCH");
    fetch.raw("1:*").raw("(UID FLAGS BODY.PEEK[])");
    EXPECT_TRUE(run_until_done(io, slot_command(live->slot(), fetch, on_fetch)));
    return copies;
  }

  asio::io_context io;
  peers::Dovecot dovecot;
  peers::SmtpSink sink;
  peers::TempDir files;
  ImapProvider provider;
};

TEST_F(SendPeer, DeliversOnceAndFilesTheSameBytesInSentAsSeen) {
  auto session = open(provider);
  ASSERT_TRUE(session);
  auto sent = send(*session, mail("q1@envelark.test"));
  ASSERT_TRUE(sent) << sent.error().text() << sink.log();
  ASSERT_EQ(sink.messages().size(), 1u);
  const std::string delivered = sink.messages()[0];
  EXPECT_EQ(sink.envelopes()[0], "alice@example.org\nbob@example.org\nhidden@example.org\n");
  EXPECT_NE(delivered.find("Message-ID: <q1@envelark.test>\r\n"), std::string::npos);
  EXPECT_NE(delivered.find("multipart/mixed"), std::string::npos);
  EXPECT_EQ(delivered.find("hidden@"), std::string::npos);
  const auto copies = sent_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].first, delivered);
  EXPECT_TRUE(copies[0].second);

  // Another run, say after the engine lost track of the first: the copy is found, nothing is
  // submitted, and a fresh session (knowing nothing of the attempt) agrees.
  EXPECT_TRUE(send(*session, mail("q1@envelark.test")));
  auto fresh = open(provider);
  EXPECT_TRUE(send(*fresh, mail("q1@envelark.test")));
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sent_copies().size(), 1u);
}

TEST_F(SendPeer, AnUncertainAttemptIsHeldBackThenTriedAgain) {
  auto session = open(provider);
  ASSERT_TRUE(session);
  auto first = send(*session, mail("q2@envelark.test", "drop@example.org"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), FailureCode::Closed);
  EXPECT_EQ(sink.messages().size(), 1u);  // it did arrive: the connection broke before the reply
  EXPECT_TRUE(sent_copies().empty());

  // Too soon: only the search runs; the SMTP server hears nothing.
  const std::string before = sink.log();
  EXPECT_EQ(send(*session, mail("q2@envelark.test", "drop@example.org")),
            std::unexpected(SyncError::other("Checking whether the last try went through.")));
  EXPECT_EQ(sink.log(), before);

  // Once the gap has passed (a session of the same provider with no gap), it goes again.
  auto later_provider = provider;
  later_provider.send_retry_gap = Duration::zero();
  auto later = open(later_provider);
  ASSERT_TRUE(later);
  EXPECT_FALSE(send(*later, mail("q2@envelark.test", "drop@example.org")));
  EXPECT_EQ(sink.messages().size(), 2u);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The application keeps an uncertain attempt's time with the queued op and hands it back, so a
// run that starts afresh (new shared state, as after a restart) still holds the next try back.
TEST_F(SendPeer, AnUncertainAttemptsHoldBackOutlivesARestart) {
  std::vector<std::pair<std::string, std::int64_t>> kept;
  auto first_run = provider;
  first_run.keep_uncertain_send = [&](const std::string& id, std::int64_t at) {
    kept.emplace_back(id, at);
  };
  auto session = open(first_run);
  ASSERT_TRUE(session);
  const auto queued = mail("q6@envelark.test", "drop@example.org");
  const std::int64_t before = unix_now();
  EXPECT_FALSE(send(*session, queued));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, "q6@envelark.test");
  EXPECT_GE(kept[0].second, before);
  EXPECT_LE(kept[0].second, unix_now());
  // A clear refusal is nothing to keep.
  EXPECT_FALSE(send(*session, mail("q7@envelark.test", "reject@example.org")));
  EXPECT_EQ(kept.size(), 1u);

  const auto restarted = [&](Duration gap) {
    auto again = provider;
    again.shared = std::make_shared<ImapSharedState>();
    again.send_retry_gap = gap;
    return open(again);
  };
  const auto still_checking =
      std::unexpected(SyncError::other("Checking whether the last try went through."));
  const std::string log = sink.log();
  auto second = restarted(std::chrono::seconds(120));
  ASSERT_TRUE(second);
  EXPECT_EQ(send(*second, store::Send{queued, kept[0].second}), still_checking);
  // A wall clock set back since then counts as "just now": held back for one gap, not until
  // the clock catches up.
  auto third = restarted(std::chrono::seconds(1));
  ASSERT_TRUE(third);
  EXPECT_EQ(send(*third, store::Send{queued, unix_now() + 3600}), still_checking);
  EXPECT_EQ(sink.log(), log);
  EXPECT_EQ(sink.messages().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(send(*third, store::Send{queued, unix_now() + 3600}));
  EXPECT_EQ(sink.messages().size(), 2u);
  // A time older than the gap holds nothing back.
  auto fourth = restarted(std::chrono::seconds(120));
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(send(*fourth, store::Send{queued, unix_now() - 121}));
  EXPECT_EQ(sink.messages().size(), 3u);
}

TEST_F(SendPeer, CertainFailuresAndRefusedCopiesLeaveNoHoldBack) {
  auto session = open(provider);
  ASSERT_TRUE(session);
  auto refused = send(*session, mail("q3@envelark.test", "reject@example.org"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), FailureCode::Refused);
  EXPECT_TRUE(refused.error().text().starts_with("550 ")) << refused.error().text();
  // Nothing was delivered, so the next try submits straight away.
  const int tries = count_of(sink.log(), "MAIL ");
  EXPECT_FALSE(send(*session, mail("q3@envelark.test", "reject@example.org")));
  EXPECT_EQ(count_of(sink.log(), "MAIL "), tries + 1);

  // A copy the server won't file is no failure of a mail that went out.
  auto unfiled = mail("q4@envelark.test");
  unfiled.sent = "No Such Folder";
  EXPECT_TRUE(send(*session, unfiled));
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_TRUE(run_until_done(io, session->list_remote_folders()));  // reconnects by itself
}

TEST_F(SendPeer, MissingAttachmentIsRefusedBeforeSmtp) {
  auto session = open(provider);
  ASSERT_TRUE(session);
  auto queued = mail("q5@envelark.test");
  queued.attachments.push_back({"gone.txt", "text/plain", files.path() + "/gone.txt"});
  EXPECT_EQ(send(*session, queued),
            std::unexpected(SyncError::refused(
                "Couldn't attach gone.txt. It may have been moved or deleted.")));
  EXPECT_EQ(sink.log(), "");
}

TEST(SendRefusals, ControlCharactersInAnAddressStopTheSendBeforeAnyCommand) {
  asio::io_context io;
  peers::SmtpSink sink({.mode = Mode::Plain});
  // The scripted server takes the sign-in and nothing after it.
  peers::FakeImap imap(
      "S: * OK ready\nC: LOGIN \"alice\" \"secret\"\nS: {tag} OK\n"
      "C: CAPABILITY\nS: * CAPABILITY IMAP4rev1 CONDSTORE IDLE MOVE\nS: {tag} OK\n");
  auto provider = test_provider("imap://127.0.0.1:" + std::to_string(imap.port()), "");
  provider.smtp_address = sink.address();
  auto session = run_until_done(io, open_imap_session(provider, "secret"));
  ASSERT_TRUE(session) << session.error().text();
  store::OutgoingMail mail;
  mail.message_id = "x@envelark.test";
  mail.from = {"Alice", "alice@example.org"};
  const store::Person bad[] = {{std::nullopt, "bob@example.org>\r\nRCPT TO:<eve@example.org"},
                               {"Bob\r\nBcc: eve@example.org", "bob@example.org"}};
  for (const auto& person : bad) {
    mail.to = {person};
    auto sent = run_until_done(io, (*session)->apply_op(store::Send{mail}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), FailureCode::Refused);
  }
  EXPECT_EQ(sink.log(), "");
  EXPECT_EQ(imap.log().find("UNEXPECTED"), std::string::npos) << imap.log();
  EXPECT_EQ(imap.log().find("LIST"), std::string::npos) << imap.log();
}

// An access token runs out within the life of a session: each submission signs in with the token
// the provider has now, not the one the session was opened with.
TEST(SendWithToken, TheSubmissionSignsInWithTheCurrentToken) {
  asio::io_context io;
  peers::SmtpSink sink({.mode = Mode::Plain});
  // The sign-in with the opening token, then the folder list the copy search needs (no Sent
  // folder, so nothing to search); the mail has no Sent folder either, so no copy is filed.
  peers::FakeImap imap(
      "S: * OK ready\nC: AUTHENTICATE XOAUTH2\nS: +\nL: .+\nS: {tag} OK\n"
      "C: CAPABILITY\nS: * CAPABILITY IMAP4rev1 CONDSTORE IDLE MOVE\nS: {tag} OK\n"
      "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: {tag} OK\n");
  auto provider = test_provider("imap://127.0.0.1:" + std::to_string(imap.port()), "");
  provider.password_sign_in = false;
  provider.smtp_address = sink.address();
  provider.current_secret = []() -> asio::awaitable<SyncResult<std::string>> { co_return "good"; };
  auto session = run_until_done(io, open_imap_session(provider, "stale"));
  ASSERT_TRUE(session) << session.error().text();
  store::OutgoingMail mail;
  mail.message_id = "t@envelark.test";
  mail.from = {"Alice", "alice@example.org"};
  mail.to = {{std::nullopt, "bob@example.org"}};
  auto sent = run_until_done(io, (*session)->apply_op(store::Send{mail}));
  EXPECT_TRUE(sent) << sent.error().text() << sink.log();
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_NE(sink.log().find("auth=Bearer good"), std::string::npos) << sink.log();
  EXPECT_EQ(imap.log().find("UNEXPECTED"), std::string::npos) << imap.log();
}

}  // namespace
}  // namespace envelark::imap

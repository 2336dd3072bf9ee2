// Gmail's rules against the scripted server: label changes, moves into and out of the bin, the
// refusal for Sent and Drafts, and a copy search that doesn't take a draft for the sent mail;
// and, elsewhere, the UID chunks of a large change, moves without the MOVE extension and the
// fresh connection after every failed change.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "peers.h"
#include "provider-imap/changes.h"
#include "provider-imap/peer_mailbox.h"

namespace envelark::imap {
namespace {

constexpr std::string_view kGmailFolders =
    "C: LIST \"\" \"\\*\"\n"
    "S: * LIST () \"/\" \"INBOX\"\n"
    "S: * LIST (\\All) \"/\" \"[Gmail]/All Mail\"\n"
    "S: * LIST (\\Trash) \"/\" \"[Gmail]/Bin\"\n"
    "S: * LIST (\\Junk) \"/\" \"[Gmail]/Spam\"\n"
    "S: * LIST (\\Sent) \"/\" \"[Gmail]/Sent Mail\"\n"
    "S: * LIST (\\Drafts) \"/\" \"[Gmail]/Drafts\"\n"
    "S: * LIST () \"/\" \"Work \\\"A\\\\B\\\"\"\n"
    "S: {tag} OK\n";

const std::string kAllMail = "\\[Gmail\\]/All Mail";
const std::string kBin = "\\[Gmail\\]/Bin";
const std::string kSpam = "\\[Gmail\\]/Spam";

std::string found_in_search(std::string_view id, std::string_view uids) {
  return "C: UID SEARCH X-GM-MSGID " + std::string(id) + "\nS: * SEARCH " + std::string(uids) +
         "\nS: {tag} OK\n";
}

struct GmailScript {
  explicit GmailScript(const std::string& script, std::string smtp_address = "smtps://localhost")
      : server(scripted_sign_in("IMAP4rev1 CONDSTORE IDLE X-GM-EXT-1") +
               std::string(kGmailFolders) + script) {
    auto provider = test_provider("imap://127.0.0.1:" + std::to_string(server.port()), "");
    provider.smtp_address = std::move(smtp_address);
    auto opened = run_until_done(io, open_imap_session(provider, "secret"));
    EXPECT_TRUE(opened) << opened.error().text();
    session = std::move(*opened);
  }
  SyncResult<void> apply(store::MailOp op) {
    return run_until_done(io, session->apply_op(std::move(op)));
  }
  void expect_followed() const {
    EXPECT_EQ(server.log().find("UNEXPECTED"), std::string::npos) << server.log();
  }
  asio::io_context io;
  peers::FakeImap server;
  std::unique_ptr<ImapSession> session;
};

TEST(GmailChanges, MovesBecomeLabelsExceptIntoAndOutOfTheBin) {
  GmailScript gmail(
      // Inbox to a label whose name needs escapes: add it, then take the inbox's away.
      scripted_select(kAllMail, 3, 900, 50) + found_in_search("111", "812") +
      "C: UID STORE 812 \\+X-GM-LABELS \\(\"Work \\\\\"A\\\\\\\\B\\\\\"\"\\)\nS: {tag} OK\n"
      "C: UID STORE 812 -X-GM-LABELS \\(\\\\Inbox\\)\nS: {tag} OK\n"
      // From the bin back to the inbox: moved out first, found again, then labelled.
      + found_in_search("222", "") + scripted_select(kBin, 4, 9, 1) + "S: * 1 EXPUNGE\n" +
      found_in_search("222", "5") + "C: UID MOVE 5 \"INBOX\"\nS: * 1 EXPUNGE\nS: {tag} OK\n" +
      scripted_select(kAllMail, 3, 901, 51) + found_in_search("222", "900") +
      "C: UID STORE 900 \\+X-GM-LABELS \\(\\\\Inbox\\)\nS: {tag} OK\n"
      // Archiving: only the inbox label goes.
      + found_in_search("111", "812") +
      "C: UID STORE 812 -X-GM-LABELS \\(\\\\Inbox\\)\nS: {tag} OK\n"
      // Into the bin: a move, no labels.
      + found_in_search("111", "812") + "C: UID MOVE 812 \"" + kBin +
      "\"\nS: {tag} OK\n"
      // Out of a label into Sent: refused once the messages are located.
      + found_in_search("333", "7"));
  EXPECT_TRUE(gmail.apply(store::Move{{"111"}, {"INBOX"}, {"Work \"A\\B\""}}));
  EXPECT_TRUE(gmail.apply(store::Move{{"222"}, {"[Gmail]/Bin"}, {"INBOX"}}));
  EXPECT_TRUE(gmail.apply(store::Move{{"111"}, {"INBOX"}, {"[Gmail]/All Mail"}}));
  EXPECT_TRUE(gmail.apply(store::Move{{"111"}, {"INBOX"}, {"[Gmail]/Bin"}}));
  EXPECT_EQ(gmail.apply(store::Move{{"333"}, {"Work \"A\\B\""}, {"[Gmail]/Sent Mail"}}),
            std::unexpected(SyncError::refused(
                "Gmail doesn't let mail be moved in or out of Sent and Drafts.")));
  gmail.expect_followed();
}

// A mail from alice to bob filed by Gmail itself, and the search for its copy (the id as a
// pattern).
store::OutgoingMail mail_to_bob(std::string message_id) {
  store::OutgoingMail mail;
  mail.message_id = std::move(message_id);
  mail.from = {std::nullopt, "alice@example.org"};
  mail.to = {{std::nullopt, "bob@example.org"}};
  mail.sent = "[Gmail]/Sent Mail";
  return mail;
}

std::string gmail_raw_search(std::string_view id_pattern) {
  return "C: UID SEARCH NOT DRAFT X-GM-RAW \"rfc822msgid:" + std::string(id_pattern) +
         "\"\nS: * SEARCH\nS: {tag} OK\n";
}

TEST(GmailSend, ADraftWithTheSameMessageIdIsNoSentCopy) {
  peers::SmtpSink sink({.mode = peers::SmtpSink::Mode::Plain});
  const std::string header = "Message-ID: <g1@envelark.test>";
  const std::string fetch =
      "C: UID FETCH 1:49 \\(UID FLAGS X-GM-LABELS BODY\\.PEEK\\[HEADER\\.FIELDS "
      "\\(MESSAGE-ID\\)\\]\\)\n";
  const auto answer = [&](std::string_view flags) {
    return "S: * 3 FETCH (UID 48 FLAGS (" + std::string(flags) +
           ") BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(header.size() + 4) +
           "}\nS: " + header + "\nS: \nS: )\nS: {tag} OK\n";
  };
  const std::string raw = gmail_raw_search("g1@envelark\\.test");
  GmailScript gmail(scripted_select(kAllMail, 3, 50, 3) + fetch + answer("\\Draft") + raw +
                        scripted_select(kBin, 4, 9, 1) + raw + scripted_select(kSpam, 5, 1, 0) +
                        raw +
                        // The second try finds the copy Gmail filed itself.
                        scripted_select(kAllMail, 3, 50, 3) + fetch + answer("\\Seen"),
                    sink.address());
  const store::OutgoingMail mail = mail_to_bob("g1@envelark.test");
  EXPECT_TRUE(gmail.apply(store::Send{mail}));
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_TRUE(gmail.apply(store::Send{mail}));
  EXPECT_EQ(sink.messages().size(), 1u);
  gmail.expect_followed();
  EXPECT_EQ(gmail.server.log().find("APPEND"), std::string::npos);  // Gmail files sent mail itself
}

// An answer for a message outside the range asked about proves nothing, whatever it carries.
TEST(GmailSend, AnAnswerForAnotherUidIsNoSentCopy) {
  peers::SmtpSink sink({.mode = peers::SmtpSink::Mode::Plain});
  const std::string header = "Message-ID: <g2@envelark.test>";
  const std::string raw = gmail_raw_search("g2@envelark\\.test");
  GmailScript gmail(scripted_select(kAllMail, 3, 50, 3) +
                        "C: UID FETCH 1:49 \\(UID FLAGS X-GM-LABELS BODY\\.PEEK\\[HEADER\\.FIELDS "
                        "\\(MESSAGE-ID\\)\\]\\)\n"
                        "S: * 3 FETCH (UID 60 FLAGS (\\Seen) BODY[HEADER.FIELDS (MESSAGE-ID)] {" +
                        std::to_string(header.size() + 4) + "}\nS: " + header +
                        "\nS: \nS: )\nS: {tag} OK\n" + raw + scripted_select(kBin, 4, 9, 1) + raw +
                        scripted_select(kSpam, 5, 1, 0) + raw,
                    sink.address());
  const store::OutgoingMail mail = mail_to_bob("g2@envelark.test");
  EXPECT_TRUE(gmail.apply(store::Send{mail}));
  EXPECT_EQ(sink.messages().size(), 1u);
  gmail.expect_followed();
}

TEST(LargeChanges, GoOutInChunksOf500) {
  std::vector<std::string> ids;
  for (int uid = 1; uid <= 1234; ++uid) ids.push_back("7." + std::to_string(uid) + ".INBOX");
  std::string script = scripted_sign_in("IMAP4rev1 CONDSTORE MOVE") +
                       "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: {tag} OK\n" +
                       scripted_select("INBOX", 7, 2000, 1234);
  for (const auto* range : {"1:500", "501:1000", "1001:1234"}) {
    script += "C: UID STORE " + std::string(range) +
              " \\+FLAGS\\.SILENT \\(\\\\Seen\\)\nS: * 3 FETCH (FLAGS (\\Seen))\nS: {tag} OK\n";
  }
  peers::FakeImap server(script);
  asio::io_context io;
  auto session = run_until_done(
      io, open_imap_session(test_provider("imap://127.0.0.1:" + std::to_string(server.port()), ""),
                            "secret"));
  ASSERT_TRUE(session);
  EXPECT_TRUE(run_until_done(io, (*session)->apply_op(store::SetRead{ids, true})));
  EXPECT_EQ(server.log().find("UNEXPECTED"), std::string::npos) << server.log();
}

TEST(OtherServers, MovesNeedTheExtensionAndAFailedChangeStartsOnANewConnection) {
  const std::string inbox = scripted_select("INBOX", 7, 5, 4);
  const auto store = [](std::string_view flag, std::string_view answer) {
    return "C: UID STORE 1 \\+FLAGS\\.SILENT \\(\\\\" + std::string(flag) + "\\)\nS: {tag} " +
           std::string(answer) + "\n";
  };
  const std::string with_move = scripted_sign_in("IMAP4rev1 CONDSTORE MOVE");
  peers::FakeImap server(
      scripted_sign_in("IMAP4rev1 CONDSTORE") +
      "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: * LIST () \"/\" Other\nS: {tag} OK\n" +
      "---\n" + with_move + scripted_select("Other", 7, 3, 2) + inbox +
      store("Seen", "NO Server busy, try again") + "---\n" + with_move + inbox +
      store("Flagged", "NO Permission denied") + "---\n" + with_move + inbox +
      store("Flagged", "OK"));
  asio::io_context io;
  auto session = run_until_done(
      io, open_imap_session(test_provider("imap://127.0.0.1:" + std::to_string(server.port()), ""),
                            "secret"));
  ASSERT_TRUE(session);
  const auto apply = [&](store::MailOp op) {
    return run_until_done(io, (*session)->apply_op(std::move(op)));
  };
  // Nowhere to go: done, with nothing sent beyond the folder list.
  EXPECT_TRUE(apply(store::Move{{"7.1.INBOX"}, {"INBOX"}, {}}));
  EXPECT_EQ(apply(store::Move{{"7.1.INBOX"}, {"INBOX"}, {"Other"}}),
            std::unexpected(SyncError::refused("This mail server can't move messages.")));
  // Connection 2, which can move: the messages are where they are to go, so no MOVE is sent.
  EXPECT_TRUE(apply(store::Move{{"7.1.Other", "7.2.Other"}, {"INBOX"}, {"Other"}}));
  // For now, so the engine tries it again later instead of undoing it.
  EXPECT_EQ(apply(store::SetRead{{"7.1.INBOX"}, true}),
            std::unexpected(SyncError::other("Server busy, try again")));
  // Connections 3 and 4: a refusal gives its connection up as well.
  EXPECT_EQ(apply(store::SetFlagged{{"7.1.INBOX"}, true}),
            std::unexpected(SyncError::refused("Permission denied")));
  EXPECT_TRUE(apply(store::SetFlagged{{"7.1.INBOX"}, true}));
  EXPECT_EQ(server.log().find("UNEXPECTED"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace envelark::imap

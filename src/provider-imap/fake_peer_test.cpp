// The session against the scripted server: Gmail's layout, XOAUTH2, time limits, and the
// command exchange's handling of odd answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <regex>

#include "net/base64.h"
#include "net/stream.h"
#include "net/timeout.h"
#include "peers.h"
#include "provider-imap/changes.h"
#include "provider-imap/client.h"
#include "provider-imap/connection.h"
#include "provider-imap/fetch.h"
#include "provider-imap/listing.h"
#include "provider-imap/session.h"
#include "provider-imap/set_aside.h"
#include "provider-imap/test_support.h"
#include "provider-imap/worker.h"

namespace envelark::imap {
namespace {

using namespace std::chrono_literals;

// The server's side of a sign-in with LOGIN, CAPABILITY and ID.
std::string signed_in(
    std::string_view capabilities = "IMAP4rev1 CONDSTORE IDLE MOVE ID X-GM-EXT-1") {
  return "S: * OK fake ready\n"
         "C: LOGIN \"alice\" \"secret\"\n"
         "S: {tag} OK logged in\n"
         "C: CAPABILITY\n"
         "S: * CAPABILITY " +
         std::string(capabilities) +
         "\n"
         "S: {tag} OK done\n" +
         (capabilities.find(" ID") != std::string_view::npos
              ? "C: ID \\(\"name\" \"Envelark\" \"version\" \"[0-9.]+\"\\)\n"
                "S: * ID NIL\nS: {tag} OK id done\n"
              : "");
}

constexpr std::string_view kGmailList =
    "C: LIST \"\" \"\\*\"\n"
    "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\"\n"
    "S: * LIST (\\HasChildren \\Noselect) \"/\" \"[Gmail]\"\n"
    "S: * LIST (\\All \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"\n"
    "S: * LIST (\\HasNoChildren \\Trash) \"/\" \"[Gmail]/Bin\"\n"
    "S: * LIST (\\HasNoChildren \\Junk) \"/\" \"[Gmail]/Spam\"\n"
    "S: * LIST (\\HasNoChildren \\Sent) \"/\" \"[Gmail]/Sent Mail\"\n"
    "S: * LIST (\\HasNoChildren \\Drafts) \"/\" \"[Gmail]/Drafts\"\n"
    "S: * LIST (\\HasNoChildren \\Important) \"/\" \"[Gmail]/Important\"\n"
    "S: * LIST (\\HasNoChildren) \"/\" {8}\n"
    "S: Receipts\n"  // a name sent as a literal (its line end belongs to the response)
    "S: {tag} OK Success\n";

// A scenario pattern that matches `text` literally.
std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string selected(std::string_view name, int validity, int next, int modseq, int exists) {
  return "C: SELECT \"" + regex_escape(name) + "\" \\(CONDSTORE\\)\n" + "S: * " +
         std::to_string(exists) + " EXISTS\n" + "S: * OK [UIDVALIDITY " + std::to_string(validity) +
         "] ok\n" + "S: * OK [UIDNEXT " + std::to_string(next) + "] ok\n" +
         "S: * OK [HIGHESTMODSEQ " + std::to_string(modseq) + "] ok\n" +
         "S: {tag} OK [READ-WRITE] selected\n";
}

class FakeSession : public ::testing::Test {
 protected:
  ImapProvider provider_for(const peers::FakeImap& server, bool tls = false) {
    return test_provider(
        (tls ? "imaps://localhost:" : "imap://127.0.0.1:") + std::to_string(server.port()),
        server.ca_file());
  }

  SyncResult<std::unique_ptr<ImapSession>> open(const ImapProvider& provider,
                                                std::string secret = "secret") {
    return run_until_done(io, open_imap_session(provider, std::move(secret)));
  }

  static void expect_script_followed(const peers::FakeImap& server) {
    EXPECT_EQ(server.log().find("UNEXPECTED"), std::string::npos) << server.log();
  }

  asio::io_context io;
};

TEST_F(FakeSession, GmailLayoutPositionAndMessageSearch) {
  peers::FakeImap server(
      signed_in() + std::string(kGmailList) + selected("[Gmail]/All Mail", 11, 120, 9001, 50) +
      selected("[Gmail]/Bin", 12, 8, 300, 2) + selected("[Gmail]/Spam", 13, 1, 5, 0) +
      selected("[Gmail]/All Mail", 11, 120, 9001, 50) +
      "C: UID SEARCH X-GM-MSGID 1278455344230334865\n"
      "S: * SEARCH\nS: {tag} OK\n" +
      selected("[Gmail]/Bin", 12, 8, 300, 2) +
      "C: UID SEARCH X-GM-MSGID 1278455344230334865\n"
      "S: * SEARCH 7 5\nS: {tag} OK\n");
  auto session = open(provider_for(server));
  ASSERT_TRUE(session) << session.error().text();
  auto folders = run_until_done(io, (*session)->list_remote_folders());
  ASSERT_TRUE(folders) << folders.error().text();
  const std::vector<RemoteFolder> expected = {
      {"INBOX", "Inbox", FolderRole::Inbox},
      {"[Gmail]/Drafts", "Drafts", FolderRole::Drafts},
      {"[Gmail]/Sent Mail", "Sent", FolderRole::Sent},
      {"[Gmail]/All Mail", "Archive", FolderRole::Archive},
      {"[Gmail]/Spam", "Spam", FolderRole::Spam},
      {"[Gmail]/Bin", "Trash", FolderRole::Trash},
      {"Receipts", "Receipts", FolderRole::Custom},
  };
  EXPECT_EQ(*folders, expected);

  auto text = run_until_done(io, (*session)->folder_mark());
  ASSERT_TRUE(text) << text.error().text() << server.log();
  EXPECT_EQ(*text,
            "{\"version\":1,\"folders\":{"
            "\"[Gmail]/All Mail\":{\"validity\":11,\"next\":120,\"modseq\":9001,\"exists\":50},"
            "\"[Gmail]/Bin\":{\"validity\":12,\"next\":8,\"modseq\":300,\"exists\":2},"
            "\"[Gmail]/Spam\":{\"validity\":13,\"next\":1,\"modseq\":5,\"exists\":0}}}");

  auto live = run_until_done(io, live_imap_session(**session));
  ASSERT_TRUE(live);
  auto& slot = live->slot();
  const auto layout = slot.layout;
  ASSERT_TRUE(layout);
  EXPECT_EQ(run_until_done(io, locate_imap_message(slot, "1278455344230334865", *layout)),
            (MessageLocation{"[Gmail]/Bin", 7}));
  // The dotted form is not read on Gmail, and the same folder is not selected twice.
  EXPECT_EQ(run_until_done(io, locate_imap_message(slot, "42.17.INBOX", *layout)), std::nullopt);
  EXPECT_EQ(run_until_done(io, ensure_imap_folder_selected(slot, "[Gmail]/Bin")),
            (Mark{12, 8, 300, 2}));
  expect_script_followed(server);
}

TEST_F(FakeSession, HiddenAllMailAndAFolderThatIsGone) {
  const std::string all_mail_listed =
      "C: LIST \"\" \"\\*\"\n"
      "S: * LIST (\\All) \"/\" \"[Gmail]/All Mail\"\n"
      "S: {tag} OK\n";
  peers::FakeImap server(signed_in() +
                         "C: LIST \"\" \"\\*\"\n"
                         "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\"\n"
                         "S: {tag} OK\n"
                         "---\n" +
                         signed_in() + all_mail_listed +
                         "C: SELECT \"\\[Gmail\\]/All Mail\" \\(CONDSTORE\\)\n"
                         "S: {tag} NO [NONEXISTENT] Unknown Mailbox\n"
                         "---\n" +
                         signed_in() + all_mail_listed);
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  const SyncError hint = SyncError::refused(std::string(kAllMailHidden));
  EXPECT_EQ(run_until_done(io, (*session)->list_remote_folders()).error(), hint);
  // Each failure gives its connection up. The hint comes again when All Mail vanishes between
  // listing and selecting, and the layout is dropped, so the next operation lists again.
  EXPECT_EQ(run_until_done(io, (*session)->folder_mark()).error(), hint);
  EXPECT_TRUE(run_until_done(io, (*session)->list_remote_folders()));
  expect_script_followed(server);
}

// Folder names other than INBOX are compared byte for byte: "&AOK-" is not "é" ("&AOk-"), nor
// "Snoozed" "snoozed".
TEST_F(FakeSession, CreatingAFolderMatchesNamesExactlyAndInboxInAnyCase) {
  const std::string listed =
      "C: LIST \"\" \"\\*\"\n"
      "S: * LIST () \"/\" INBOX\n"
      "S: * LIST () \"/\" \"&AOK-\"\n"
      "S: * LIST () \"/\" Snoozed\n"
      "S: {tag} OK\n";
  peers::FakeImap server(signed_in("IMAP4rev1 CONDSTORE") + listed +
                         "C: CREATE \"&AOk-\"\nS: {tag} OK\n" + listed +
                         "C: CREATE \"snoozed\"\nS: {tag} OK\n" + listed + listed);
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  EXPECT_EQ(run_until_done(io, (*session)->create_folder("é")), "&AOk-");
  EXPECT_EQ(run_until_done(io, (*session)->create_folder("snoozed")), "snoozed");
  EXPECT_EQ(run_until_done(io, (*session)->create_folder("Snoozed")), "Snoozed");
  EXPECT_EQ(run_until_done(io, (*session)->create_folder("Inbox")), "INBOX");
  expect_script_followed(server);
}

// "[::1]" is the loopback host for the plain scheme, and neither the resolver nor the
// certificate check sees its brackets.
TEST_F(FakeSession, ReachesTheIpv6LoopbackAddressInBrackets) {
  std::error_code ec;
  asio::ip::tcp::acceptor probe(io);
  probe.open(asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  probe.close();
  for (const bool tls : {false, true}) {
    peers::FakeImap server(signed_in("IMAP4rev1 CONDSTORE"), {.tls = tls, .listen_address = "::1"});
    const auto provider =
        test_provider((tls ? "imaps://[::1]:" : "imap://[::1]:") + std::to_string(server.port()),
                      server.ca_file());
    const auto session = open(provider);
    EXPECT_TRUE(session) << provider.imap_address << ": " << session.error().text();
    expect_script_followed(server);
  }
}

TEST_F(FakeSession, Xoauth2Outcomes) {
  const std::string sasl = net::base64_encode(xoauth2_text("alice", "token"));
  const auto challenge = [](std::string_view json) {
    return "S: + " + net::base64_encode(json) + "\n";
  };
  const std::string start = "S: * OK ready\nC: AUTHENTICATE XOAUTH2\nS: +\nL: " + sasl + "\n";
  const std::string blocks[] = {
      start + challenge(R"({"status":"401","schemes":"Bearer"})") +
          "L: \nS: {tag} NO [ALERT] Temporary trouble\n",
      start + challenge(R"({"status":"503"})") + "L: \nS: {tag} NO Invalid credentials\n",
      "S: * OK ready\nC: AUTHENTICATE XOAUTH2\n" + challenge(R"({"status":"500"})") +
          "L: \nS: {tag} NO failed\n",
      start + "S: {tag} NO Invalid credentials (Failure)\n",
      start + "S: {tag} NO System error\n",
      start + "S: {tag} NO Account disabled\n",
      start + "S: +\nL: \nS: {tag} NO [ALERT] Try again later\n",
      start + "S: {tag} NO [LIMIT] Come back in a while\n",
      start +
          "S: {tag} OK welcome\nC: CAPABILITY\nS: * CAPABILITY IMAP4rev1 CONDSTORE\n"
          "S: {tag} OK\n",
  };
  std::string scenario;
  for (const auto& block : blocks) scenario += (scenario.empty() ? "" : "---\n") + block;
  peers::FakeImap server(scenario);
  auto provider = provider_for(server);
  provider.password_sign_in = false;
  const SyncError outcomes[] = {
      SyncError::needs_sign_in(),
      SyncError::of(FailureCode::Busy, "the server refused sign-in with status 503", "503"),
      SyncError::of(FailureCode::Other, "the server refused sign-in with status 500", "500"),
      SyncError::needs_sign_in(),
      SyncError::other("System error"),  // words without a code: for now on these
      SyncError::refused("Account disabled"),
      SyncError::needs_sign_in(),  // an empty payload is not JSON
      // The code decides, not the words.
      SyncError::of(FailureCode::Busy, "Come back in a while", "LIMIT"),
  };
  for (const auto& outcome : outcomes) {
    auto session = open(provider, "token");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), outcome) << session.error().text();
  }
  EXPECT_TRUE(open(provider, "token"));
  expect_script_followed(server);
}

TEST_F(FakeSession, SignInEdges) {
  peers::FakeImap server(
      // PREAUTH: already signed in, so no LOGIN; no ID listed, so none sent.
      "S: * PREAUTH [CAPABILITY IMAP4rev1] welcome back\n"
      "C: CAPABILITY\nS: * CAPABILITY imap4rev1 condstore idlex idle\nS: {tag} OK\n"
      "---\n"
      "S: * OK ready\nC: LOGIN \"alice\" \"secret\"\nS: {tag} NO [UNAVAILABLE] Try again later\n"
      "---\n"
      "S: * OK ready\nC: LOGIN \"alice\" \"secret\"\n"
      "S: {tag} NO [AUTHENTICATIONFAILED] Invalid credentials\n"
      "---\n" +
      signed_in("IMAP4rev1 CONDSTORE ID")
          .substr(0, signed_in("IMAP4rev1 CONDSTORE ID").find("S: * ID")) +
      "S: {tag} NO not today\n"
      "---\n" +
      signed_in("IMAP4rev1 IDLE MOVE"));
  auto preauth = open(provider_for(server));
  ASSERT_TRUE(preauth) << preauth.error().text();
  auto live = run_until_done(io, live_imap_session(**preauth));
  EXPECT_TRUE(live->slot().connection->supports_idle);
  EXPECT_FALSE(live->slot().connection->supports_move);
  EXPECT_EQ(open(provider_for(server)).error(),
            SyncError::of(FailureCode::Busy, "Try again later", "UNAVAILABLE"));
  EXPECT_EQ(open(provider_for(server)).error(), SyncError::needs_sign_in());
  EXPECT_EQ(open(provider_for(server)).error(), SyncError::refused("not today"));
  EXPECT_EQ(open(provider_for(server)).error().text(),
            "This mail server is missing a feature Envelark needs to keep mail up to date.");
  expect_script_followed(server);
}

// The greeting decides whether a credential may be sent at all; a sign-in refusal is judged by
// its response code before its words. Nothing is sent where the script ends, so a LOGIN sent
// against a greeting that forbids it shows up as unexpected in the log.
TEST_F(FakeSession, GreetingsAndCodesDecideTheSignIn) {
  const std::string login = "C: LOGIN \"alice\" \"secret\"\n";
  const std::pair<std::string, SyncError> cases[] = {
      {"S: * BYE Too many connections from your address\n",
       SyncError::of(FailureCode::Closed, "Too many connections from your address")},
      {"S: * BYE Your session expired\n", SyncError::needs_sign_in()},
      {"S: * BYE\n", SyncError::of(FailureCode::Closed, "the mail server ended the session")},
      {"S: a1 OK ready\n",
       SyncError::of(FailureCode::Unreadable, "the mail server sent no IMAP greeting")},
      {"S: 220 smtp.example.org ESMTP ready\n",
       SyncError::of(FailureCode::Unreadable, "the mail server sent no IMAP greeting")},
      {"S: * OK [CAPABILITY IMAP4rev1 STARTTLS logindisabled] ready\n",
       SyncError::refused(
           "This mail server doesn't accept a password sign-in on this connection.")},
      {"S: * OK ready\n" + login +
           "S: {tag} NO [AUTHENTICATIONFAILED] Too many failures, login limit reached\n",
       SyncError::needs_sign_in()},
      {"S: * OK ready\n" + login + "S: {tag} NO [INUSE] Mailbox locked by another session\n",
       SyncError::of(FailureCode::Busy, "Mailbox locked by another session", "INUSE")},
      {"S: * OK ready\n" + login + "S: {tag} NO [CONTACTADMIN] Account locked\n",
       SyncError::of(FailureCode::Refused, "Account locked", "CONTACTADMIN")},
      // Without a code the words tell a server that can't take the sign-in now from a password
      // it refuses; only those that say the server is busy or limiting count.
      {"S: * OK ready\n" + login + "S: {tag} NO Too many connections from your address\n",
       SyncError::other("Too many connections from your address")},
      {"S: * OK ready\n" + login + "S: {tag} BAD [ALERT] Service temporarily unavailable\n",
       SyncError::other("Service temporarily unavailable")},
      {"S: * OK ready\n" + login + "S: {tag} NO System error\n", SyncError::needs_sign_in()},
      {"S: * OK ready\n" + login + "S: {tag} NO Invalid password\n", SyncError::needs_sign_in()},
      // The sign-in is an exchange like any other: a goodbye ends it with the goodbye's meaning.
      {"S: * OK ready\n" + login + "S: * BYE Your session expired\n", SyncError::needs_sign_in()},
  };
  for (const auto& [block, outcome] : cases) {
    peers::FakeImap server(block);
    EXPECT_EQ(open(provider_for(server)).error(), outcome) << block;
    expect_script_followed(server);
  }
  // Only the whole atom forbids LOGIN.
  peers::FakeImap near_miss(
      "S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLEDX] ready\n" +
      signed_in("IMAP4rev1 CONDSTORE").substr(std::string_view("S: * OK fake ready\n").size()));
  EXPECT_TRUE(open(provider_for(near_miss)));
  expect_script_followed(near_miss);
}

TEST_F(FakeSession, TimeLimitsAndConnectionFailures) {
  peers::FakeImap silent("HANG\n");
  auto provider = provider_for(silent);
  provider.connect.wait_limit = 200ms;
  EXPECT_EQ(open(provider).error(),
            SyncError::of(FailureCode::TimedOut, "the mail server stopped answering"));

  peers::FakeImap stalled("", {.tls_stall = true});
  provider = provider_for(stalled, true);
  provider.connect.tls_limit = 200ms;
  EXPECT_EQ(open(provider).error(),
            SyncError::of(FailureCode::TimedOut, "couldn't reach localhost: timed out")
                .at_host("localhost"));

  peers::FakeImap misnamed("S: * OK ready\n", {.tls = true, .dns_name = "wrong.example"});
  auto refused = open(provider_for(misnamed, true));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("hostname mismatch"), std::string::npos)
      << refused.error().text();

  // The same certificate is good for the name it carries.
  peers::FakeImap named("S: * OK ready\nHANG\n", {.tls = true});
  provider = provider_for(named, true);
  provider.connect.wait_limit = 200ms;
  EXPECT_EQ(open(provider).error(),
            SyncError::of(FailureCode::TimedOut, "the mail server stopped answering"));

  provider.imap_address = "smtp+starttls://127.0.0.1:" + std::to_string(named.port());
  EXPECT_EQ(open(provider).error(),
            SyncError::refused("Envelark needs the mail server's encrypted port, usually 993."));
  provider.imap_address = "imaps://bad_host!:993";
  EXPECT_EQ(open(provider).error().code(), FailureCode::Offline);
}

TEST_F(FakeSession, CommandExchangeAndReconnects) {
  const std::string sign_in = signed_in("IMAP4rev1 CONDSTORE");
  peers::FakeImap server(
      sign_in +
      // A late completion of a command sent before and an unknown response are skipped.
      "C: LIST \"\" \"\\*\"\n"
      "S: a1 OK not yours\n"
      "S: * XWEIRD (unbalanced \"stuff\n"
      "S: * LIST () \".\" INBOX\n"
      "S: * LIST () \".\" \"Lists.Work\"\n"
      "S: {tag} OK\n"
      "C: CREATE \"Snoozed\"\n"
      "S: {tag} NO this folder alreadyexists\n"
      // The creation dropped the layout: the mark lists again.
      "C: LIST \"\" \"\\*\"\n"
      "S: * LIST () \".\" INBOX\n"
      "S: {tag} OK\n"
      "C: SELECT \"INBOX\" \\(CONDSTORE\\)\n"
      "S: * OK [UIDVALIDITY 7] ok\nS: * OK [UIDNEXT 120] ok\nS: {tag} OK [NOMODSEQ] hm\n"
      "---\n" +
      sign_in + "HANG\n---\n" + sign_in + "HANG\n---\n" + sign_in +
      "C: NOOP\nS: * BYE going away\n"
      "---\n" +
      sign_in +
      "C: SELECT \"INBOX\" \\(CONDSTORE\\)\n"
      "S: * 3 EXISTS\nS: * OK [UIDVALIDITY 7] ok\nS: * OK [UIDNEXT 120] ok\n"
      "S: * OK [HIGHESTMODSEQ 9001] ok\nS: {tag} OK\n"
      "C: LIST \"\" \"\\*\"\n"
      "S: * LIST () \".\" INBOX\n"
      "CLOSE\n"
      "---\n" +
      sign_in +
      "C: LIST \"\" \"\\*\"\n"
      "S: * BYE Your session expired\n");

  // Connection 1: the failed mark gives the connection up.
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  EXPECT_EQ(run_until_done(io, (*session)->create_folder("Snoozed")), "Snoozed");
  EXPECT_EQ(run_until_done(io, (*session)->folder_mark()).error(),
            SyncError::ours(FailureCode::Refused, "INBOX doesn't report what changed"));
  // Connection 2 replaces it; connection 3 replaces that once the watcher's flag is set.
  auto live = run_until_done(io, live_imap_session(**session));
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->slot().selected);
  live = std::unexpected(SyncError::other("released"));
  (*session)->drop_connection->store(true);
  EXPECT_TRUE(run_until_done(io, live_imap_session(**session)));

  // Connection 4 fails its NOOP check and connection 5 takes over in the same call.
  auto checked = provider_for(server);
  checked.idle_check_after = 0s;
  auto other = open(checked);
  ASSERT_TRUE(other);
  {
    auto after_noop = run_until_done(io, live_imap_session(**other));
    ASSERT_TRUE(after_noop) << after_noop.error().text();
    auto& slot = after_noop->slot();
    EXPECT_EQ(run_until_done(io, ensure_imap_folder_selected(slot, "INBOX")),
              (Mark{7, 120, 9001, 3}));
    EXPECT_EQ(run_until_done(io, list_imap_folders(slot)).error(),
              SyncError::of(FailureCode::Closed, "the mail server ended the session"));
    discard_imap_connection(slot);
    EXPECT_EQ(run_until_done(io, select_imap_folder(slot, "INBOX")).error(),
              SyncError::of(FailureCode::Closed, "not connected"));
  }
  // Connection 6: a BYE saying the session expired means signing in again.
  EXPECT_EQ(run_until_done(io, (*other)->list_remote_folders()).error(),
            SyncError::needs_sign_in());
  expect_script_followed(server);
}

// LIST answers of a server with an inbox and one other folder.
constexpr std::string_view kTwoFolders =
    "C: LIST \"\" \"\\*\"\n"
    "S: * LIST () \"/\" INBOX\n"
    "S: * LIST () \"/\" \"Other\"\n"
    "S: {tag} OK\n";

// One FETCH answer of a change listing.
std::string change(std::uint32_t uid, std::uint64_t modseq) {
  return "S: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " MODSEQ (" +
         std::to_string(modseq) + "))\n";
}

std::string position_of(const std::map<std::string, Mark>& folders) {
  return write_position_json(Position{1, folders});
}

TEST_F(FakeSession, ChangesKeepToTheBudgetAndKeepTiesTogether) {
  // 600 changes, answered highest MODSEQ first; in the second round the 500th and the 501st
  // share theirs.
  std::string distinct, tied;
  for (std::uint32_t uid = 600; uid >= 1; --uid) distinct += change(uid, 1000 + uid);
  for (std::uint32_t uid = 600; uid >= 1; --uid) tied += change(uid, 1000 + uid - (uid > 500));
  const std::string listing = "C: UID FETCH 1:\\* \\(UID MODSEQ\\) \\(CHANGEDSINCE 100\\)\n";
  peers::FakeImap server(signed_in("IMAP4rev1 CONDSTORE") + std::string(kTwoFolders) +
                         selected("INBOX", 7, 601, 9999, 600) + listing + distinct +
                         "S: {tag} OK\n" + selected("Other", 8, 6, 11, 5) +
                         selected("INBOX", 7, 601, 9999, 600) + listing + tied + "S: {tag} OK\n" +
                         selected("Other", 8, 6, 11, 5));
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  const Mark old_inbox{7, 601, 100, 600};
  const Mark old_other{8, 5, 10, 4};
  const std::string stored = position_of({{"INBOX", old_inbox}, {"Other", old_other}});

  auto first = run_until_done(io, (*session)->folder_changes(stored));
  ASSERT_TRUE(first) << first.error().text() << server.log();
  ASSERT_EQ(first->changed.size(), 500u);
  EXPECT_EQ(first->changed.front(), "7.1.INBOX");  // lowest MODSEQ first
  EXPECT_EQ(first->changed.back(), "7.500.INBOX");
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->present, std::nullopt);
  // The cut folder resumes from the last kept change; the other keeps its stored mark.
  EXPECT_EQ(first->position, position_of({{"INBOX", {7, 601, 1500, 600}}, {"Other", old_other}}));

  auto second = run_until_done(io, (*session)->folder_changes(stored));
  ASSERT_TRUE(second) << second.error().text();
  // Equal MODSEQs keep the server's order: 501 came before 500.
  EXPECT_EQ(second->changed.size(), 501u);
  EXPECT_EQ(second->changed[499], "7.501.INBOX");
  EXPECT_EQ(second->changed[500], "7.500.INBOX");
  EXPECT_EQ(second->position, position_of({{"INBOX", {7, 601, 1500, 600}}, {"Other", old_other}}));
  expect_script_followed(server);
}

TEST_F(FakeSession, RemovalsAreCountedAndTheFullCheckWaitsItsTurn) {
  std::string everything;
  for (std::uint32_t uid = 1; uid <= 51; ++uid) everything += change(uid, 5);
  peers::FakeImap server(
      signed_in("IMAP4rev1 CONDSTORE") + std::string(kTwoFolders) +
      // Round 1: three new UIDs arrived but only one more message is there: a removal.
      selected("INBOX", 7, 103, 60, 51) +
      "C: UID FETCH 1:\\* \\(UID MODSEQ\\) \\(CHANGEDSINCE 50\\)\n" + change(100, 55) +
      change(101, 56) + change(102, 57) + "S: {tag} OK\n" +
      "C: UID SEARCH UID 100:\\*\nS: * SEARCH 100 101 102\nS: {tag} OK\n" +
      selected("Other", 8, 1, 1, 0) + selected("INBOX", 7, 103, 60, 51) +
      "C: UID FETCH 1:\\* \\(UID MODSEQ\\)\n" + everything + "S: {tag} OK\n" +
      selected("Other", 8, 1, 1, 0) +
      // Round 2, soon after: one message fewer and no new UID, so no search; no full check yet.
      selected("INBOX", 7, 100, 60, 49) +
      "C: UID FETCH 1:\\* \\(UID MODSEQ\\) \\(CHANGEDSINCE 50\\)\nS: {tag} OK\n" +
      selected("Other", 8, 1, 1, 0) +
      // Round 3: the inbox's UIDVALIDITY changed: what it holds now is listed.
      selected("INBOX", 9, 100, 60, 49) +
      "C: UID FETCH 1:\\* \\(UID INTERNALDATE "
      "BODY.PEEK\\[HEADER.FIELDS \\(MESSAGE-ID DATE\\)\\]\\)\nS: {tag} OK\n" +
      // The connection stays after Reset.
      selected("INBOX", 9, 100, 60, 49) + selected("Other", 8, 1, 1, 0));
  auto provider = provider_for(server);
  provider.full_check_interval = 1h;
  auto session = open(provider);
  ASSERT_TRUE(session);
  const Mark other{8, 1, 1, 0};
  // "Gone" is no longer synced: its entry asks for a full check and is dropped by it.
  const std::string stored =
      position_of({{"INBOX", {7, 100, 50, 50}}, {"Other", other}, {"Gone", {3, 3, 3, 3}}});

  auto first = run_until_done(io, (*session)->folder_changes(stored));
  ASSERT_TRUE(first) << first.error().text() << server.log();
  EXPECT_EQ(first->changed,
            (std::vector<std::string>{"7.100.INBOX", "7.101.INBOX", "7.102.INBOX"}));
  ASSERT_TRUE(first->present);
  EXPECT_EQ(first->present->size(), 51u);
  EXPECT_EQ(first->present->front(), "7.1.INBOX");
  EXPECT_EQ(first->position, position_of({{"INBOX", {7, 103, 60, 51}}, {"Other", other}}));

  auto second = run_until_done(io, (*session)->folder_changes(stored));
  ASSERT_TRUE(second) << second.error().text() << server.log();
  EXPECT_TRUE(second->changed.empty());
  EXPECT_EQ(second->present, std::nullopt);
  // The counted 50 is kept, so the mismatch shows again next time; "Gone" is carried along.
  EXPECT_EQ(second->position,
            position_of({{"INBOX", {7, 100, 60, 50}}, {"Other", other}, {"Gone", {3, 3, 3, 3}}}));

  // The rebuilt folder starts over from nothing; the others keep their marks.
  auto rebuilt = run_until_done(io, (*session)->folder_changes(stored));
  ASSERT_TRUE(rebuilt) << rebuilt.error().text() << server.log();
  EXPECT_TRUE(rebuilt->changed.empty());
  EXPECT_TRUE(rebuilt->more);
  EXPECT_EQ(rebuilt->renumbered, (std::vector<provider::RenumberedFolder>{{"INBOX", {}}}));
  EXPECT_EQ(rebuilt->position,
            position_of({{"INBOX", {9, 1, 0, 0}}, {"Other", other}, {"Gone", {3, 3, 3, 3}}}));
  EXPECT_EQ(
      run_until_done(io, (*session)->folder_changes("{\"version\":2,\"folders\":{}}")).error(),
      SyncError::reset());
  EXPECT_TRUE(run_until_done(io, (*session)->folder_mark()));
  expect_script_followed(server);
}

// A server that stands behind the stored position (a replica that took over, a backup put
// back) numbers new mail and flag changes below what was stored: only a listing from the
// folder's first UID finds them, and the count that no longer adds up asks for the full listing.
TEST_F(FakeSession, APositionAheadOfTheServerListsTheFolderAgainFromItsStart) {
  std::string everything, search = "S: * SEARCH";
  for (std::uint32_t uid = 1; uid <= 12; ++uid) {
    everything += change(uid, uid == 3 ? 35 : uid > 10 ? 30 + uid : 5);
    search += " " + std::to_string(uid);
  }
  const std::string from_start = "C: UID FETCH 1:\\* \\(UID MODSEQ\\)\n" + everything +
                                 "S: {tag} OK\n" + "C: UID SEARCH UID 1:\\*\n" + search +
                                 "\nS: {tag} OK\n";
  peers::FakeImap server(
      signed_in("IMAP4rev1 CONDSTORE") + std::string(kTwoFolders) +
      // Round 1: HIGHESTMODSEQ went from 900 back to 42, two new messages arrived meanwhile.
      selected("INBOX", 7, 13, 42, 12) + from_start + selected("Other", 8, 1, 1, 0) +
      selected("INBOX", 7, 13, 42, 12) + "C: UID FETCH 1:\\* \\(UID MODSEQ\\)\n" + everything +
      "S: {tag} OK\n" + selected("Other", 8, 1, 1, 0) +
      // Round 2: UIDNEXT went back below the stored one; the full listing isn't due again.
      selected("INBOX", 7, 13, 150, 12) + from_start + selected("Other", 8, 1, 1, 0));
  auto provider = provider_for(server);
  provider.full_check_interval = 1h;
  auto session = open(provider);
  ASSERT_TRUE(session);
  const Mark other{8, 1, 1, 0};

  auto first = run_until_done(
      io, (*session)->folder_changes(position_of({{"INBOX", {7, 11, 900, 10}}, {"Other", other}})));
  ASSERT_TRUE(first) << first.error().text() << server.log();
  ASSERT_EQ(first->changed.size(), 12u);  // the flag change on 3 and the new 11 and 12 among them
  EXPECT_EQ(first->changed.back(), "7.12.INBOX");
  EXPECT_FALSE(first->more);
  ASSERT_TRUE(first->present);
  EXPECT_EQ(first->present->size(), 12u);
  EXPECT_EQ(first->position, position_of({{"INBOX", {7, 13, 42, 12}}, {"Other", other}}));

  auto second = run_until_done(
      io, (*session)->folder_changes(position_of({{"INBOX", {7, 20, 100, 12}}, {"Other", other}})));
  ASSERT_TRUE(second) << second.error().text() << server.log();
  EXPECT_EQ(second->changed.size(), 12u);
  EXPECT_EQ(second->present, std::nullopt);
  // The stored count plus all it listed: the mismatch stays until the full listing's turn.
  EXPECT_EQ(second->position, position_of({{"INBOX", {7, 13, 150, 24}}, {"Other", other}}));
  expect_script_followed(server);
}

// A listing with no folders says nothing about what the account holds: taken as a complete
// listing it would remove every stored message.
TEST_F(FakeSession, AnEmptyFolderListIsAnErrorNotAnEmptyAccount) {
  const std::string sign_in = signed_in("IMAP4rev1 CONDSTORE");
  peers::FakeImap server(sign_in + "C: LIST \"\" \"\\*\"\nS: {tag} OK\n---\n" + sign_in +
                         "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: {tag} OK\n" +
                         selected("INBOX", 7, 100, 50, 50));
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  const std::string stored = position_of({{"INBOX", {7, 100, 50, 50}}});
  auto empty = run_until_done(io, (*session)->folder_changes(stored));
  ASSERT_FALSE(empty) << "listed as present: "
                      << (empty->present ? std::to_string(empty->present->size()) : "none");
  EXPECT_EQ(empty.error(), SyncError::other("The mail server didn't list any folders."));
  // The next call starts on a new connection and asks for the folders again.
  auto again = run_until_done(io, (*session)->folder_changes(stored));
  ASSERT_TRUE(again) << again.error().text() << server.log();
  EXPECT_TRUE(again->changed.empty());
  EXPECT_EQ(again->present, std::nullopt);
  EXPECT_EQ(again->position, stored);
  expect_script_followed(server);
}

TEST_F(FakeSession, FirstSyncPagesGrowTheirWindowAndContinue) {
  // UIDs only every 10th number: 10, 20, ..., 9990.
  const auto answers = [](std::uint32_t from, std::uint32_t to) {
    std::string text;
    for (std::uint32_t uid = (from + 9) / 10 * 10; uid <= to; uid += 10) text += change(uid, 1);
    return text + "S: {tag} OK\n";
  };
  const auto window = [](std::uint32_t from, std::uint32_t to) {
    return "C: UID FETCH " + std::to_string(from) + ":" + std::to_string(to) +
           " \\(UID MODSEQ\\)\n";
  };
  peers::FakeImap server(signed_in("IMAP4rev1 CONDSTORE") + std::string(kTwoFolders) +
                         selected("INBOX", 7, 10000, 50, 999) + window(9800, 9999) +
                         answers(9800, 9999) + window(9000, 9799) +
                         change(9990, 1) +  // a UID outside the window is not taken
                         answers(9000, 9799) + window(5800, 8999) + answers(5800, 8999) +
                         // The next page goes on in the folder already selected: no second SELECT.
                         window(7950, 7999) + answers(7950, 7999) + window(7750, 7949) +
                         answers(7750, 7949) + window(6950, 7749) + answers(6950, 7749));
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  auto page = run_until_done(io, (*session)->list_message_refs(std::nullopt, 200));
  ASSERT_TRUE(page) << page.error().text() << server.log();
  ASSERT_EQ(page->size(), 200u);
  EXPECT_EQ(page->front(), "7.9990.INBOX");
  EXPECT_EQ(page->back(), "7.8000.INBOX");

  auto next = run_until_done(io, (*session)->list_message_refs(page->back(), 50));
  ASSERT_TRUE(next) << next.error().text() << server.log();
  ASSERT_EQ(next->size(), 50u);
  EXPECT_EQ(next->front(), "7.7990.INBOX");
  EXPECT_EQ(next->back(), "7.7500.INBOX");
  // A continuation that is no longer there starts the account over.
  EXPECT_EQ(run_until_done(io, (*session)->list_message_refs("6.10.INBOX", 50)).error(),
            SyncError::reset());
  expect_script_followed(server);
}

// Listing from the top again, as a long first sync does to catch up with new mail, must not leave
// the folder it walks and come back: on a large folder, each SELECT costs the server tens of
// milliseconds. Only new mail in it, or another folder that holds mail, takes a SELECT; a folder
// that held mail when last selected takes it without a STATUS first, which in an account of many
// small folders would be a round trip for each of them spent for nothing.
TEST_F(FakeSession, ListingFromTheTopAgainSelectsOnlyWhereMailArrived) {
  const auto status = [](std::string_view name, int messages, int next) {
    return "C: STATUS \"" + std::string(name) +
           "\" \\(MESSAGES UIDNEXT UIDVALIDITY\\)\nS: * STATUS \"" + std::string(name) +
           "\" (MESSAGES " + std::to_string(messages) + " UIDNEXT " + std::to_string(next) +
           " UIDVALIDITY 5)\nS: {tag} OK\n";
  };
  const auto search = [](int from, const std::string& found) {
    return "C: NOOP\nS: {tag} OK\nC: UID SEARCH UID " + std::to_string(from) +
           ":\\*\nS: * SEARCH " + found + "\nS: {tag} OK\n";
  };
  const auto window = [](int from, int to) {
    std::string text =
        "C: UID FETCH " + std::to_string(from) + ":" + std::to_string(to) + " \\(UID MODSEQ\\)\n";
    for (int uid = from; uid <= to; ++uid) text += change(static_cast<std::uint32_t>(uid), 1);
    return text + "S: {tag} OK\n";
  };
  peers::FakeImap server(
      signed_in("IMAP4rev1 CONDSTORE") +
      "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" \"Empty\"\nS: * LIST () \"/\" INBOX\n"
      "S: {tag} OK\n" +
      // Nothing selected yet: each folder is selected.
      selected("Empty", 5, 1, 1, 0) + selected("INBOX", 7, 101, 50, 3) + window(98, 100) +
      // Nothing new: the empty folder is asked about by STATUS and the inbox stays selected.
      status("Empty", 0, 1) + search(101, "100") + window(98, 100) +
      // Another client delivered to the inbox: it is selected again to find its new top.
      status("Empty", 0, 1) + search(101, "101") + selected("INBOX", 7, 102, 51, 4) +
      window(99, 101) +
      // A STATUS that fails leaves it to the SELECT; the empty folder then selected, the inbox
      // is selected again.
      "C: STATUS \"Empty\" .*\nS: {tag} NO [UNAVAILABLE] not now\n" +
      selected("Empty", 5, 1, 1, 0) + selected("INBOX", 7, 102, 51, 4) + window(99, 101) +
      // Mail in the other folder takes its SELECT, and the inbox, which held mail, its own
      // without a STATUS.
      status("Empty", 1, 2) + selected("Empty", 5, 2, 2, 1) +
      "C: UID FETCH 1:1 \\(UID MODSEQ\\)\n" + change(1, 2) + "S: {tag} OK\n" +
      selected("INBOX", 7, 102, 51, 4) + window(100, 101) +
      // Now that the other folder held mail too, neither is asked about by STATUS.
      selected("Empty", 5, 2, 2, 1) + "C: UID FETCH 1:1 \\(UID MODSEQ\\)\n" + change(1, 2) +
      "S: {tag} OK\n" + selected("INBOX", 7, 102, 51, 4) + window(100, 101));
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  const std::vector<std::vector<std::string>> expected = {
      {"7.100.INBOX", "7.99.INBOX", "7.98.INBOX"},  {"7.100.INBOX", "7.99.INBOX", "7.98.INBOX"},
      {"7.101.INBOX", "7.100.INBOX", "7.99.INBOX"}, {"7.101.INBOX", "7.100.INBOX", "7.99.INBOX"},
      {"5.1.Empty", "7.101.INBOX", "7.100.INBOX"},  {"5.1.Empty", "7.101.INBOX", "7.100.INBOX"},
  };
  for (const auto& refs : expected) {
    auto listed = run_until_done(io, (*session)->list_message_refs(std::nullopt, 3));
    ASSERT_TRUE(listed) << listed.error().text() << server.log();
    EXPECT_EQ(*listed, refs);
  }
  expect_script_followed(server);
}

// A FETCH answer with a message of these lines as a literal.
std::string fetched_message(std::string_view items, const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 2;
  std::string text =
      "S: * 1 FETCH (" + std::string(items) + " BODY[] {" + std::to_string(size) + "}\n";
  for (const auto& line : lines) text += "S: " + line + "\n";
  return text + "S: )\n";
}

TEST_F(FakeSession, GmailFetchCarriesLabelsAndKeepsToTheDailyBudget) {
  const std::string id = "1278455344230334865";
  peers::FakeImap server(
      signed_in() + std::string(kGmailList) + selected("[Gmail]/All Mail", 11, 120, 9001, 50) +
      "C: UID SEARCH X-GM-MSGID " + id + "\nS: * SEARCH 7\nS: {tag} OK\n" +
      "C: UID FETCH 7 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE X-GM-MSGID X-GM-THRID "
      "X-GM-LABELS BODY.PEEK\\[\\]<0.393216>\\)\n"
      // A flag change the server announces on its own is no message.
      "S: * 3 FETCH (FLAGS (\\Seen))\n" +
      fetched_message("UID 7 X-GM-MSGID " + id +
                          " X-GM-THRID 99 X-GM-LABELS (\"\\\\Inbox\" Work \"\\\\Important\") "
                          "FLAGS (\\Seen) INTERNALDATE \"7-Jul-2024 14:05:09 +0200\" "
                          "RFC822.SIZE 70 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL "
                          "\"7bit\" 6 1)",
                      {"From: Ann <ann@example.org>", "Subject: Hi", "", "Hello."}) +
      "S: {tag} OK\n" + "C: NOOP\nS: {tag} OK\n");
  auto provider = provider_for(server);
  provider.daily_download_limit = 10;
  auto session = open(provider);
  ASSERT_TRUE(session);
  auto fetched = run_until_done(io, (*session)->fetch_messages({id}));
  ASSERT_TRUE(fetched) << fetched.error().text() << server.log();
  ASSERT_EQ(fetched->size(), 1u);
  const auto& record = fetched->front();
  EXPECT_EQ(record.message.remote_id, id);
  EXPECT_EQ(record.message.thread_id, "99");
  EXPECT_EQ(record.message.subject, "Hi");
  EXPECT_FALSE(record.message.unread);
  EXPECT_EQ(record.folders, (std::vector<std::string>{"INBOX", "Work"}));
  EXPECT_EQ(record.message.sent_at, 1720353909);
  EXPECT_EQ(provider.shared->downloaded_bytes, 52u);  // the body prefix alone

  // Past the limit, a large fetch is refused before anything is sent, and the connection stays.
  std::vector<std::string> many(21, id);
  EXPECT_EQ(run_until_done(io, (*session)->fetch_messages(many)).error(),
            SyncError::other(std::string(kDailyLimitReached)));
  auto live = run_until_done(io, live_imap_session(**session));
  ASSERT_TRUE(live);
  EXPECT_TRUE(run_until_done(io, slot_command(live->slot(), Command("NOOP"))));
  expect_script_followed(server);
}

// Answers are taken only for what was asked: the UIDs of the set sent, and the section asked for.
TEST_F(FakeSession, AnswersForWhatWasNotAskedAreDropped) {
  const auto message = [](std::uint32_t uid, std::string_view subject) {
    return fetched_message(
        "UID " + std::to_string(uid) + " FLAGS () INTERNALDATE \"7-Jul-2024 14:05:09 +0200\"",
        {"From: Ann <ann@example.org>", "Subject: " + std::string(subject), "", "Hello."});
  };
  peers::FakeImap server(
      signed_in("IMAP4rev1 CONDSTORE MOVE") + selected("INBOX", 7, 20, 30, 10) +
      "C: UID FETCH 5,9:10 \\(UID MODSEQ\\)\n" + change(5, 21) + change(7, 22) + change(10, 23) +
      change(11, 24) + "S: {tag} OK\n" + "C: UID FETCH 1:\\* \\(UID MODSEQ\\)\n" + change(3, 25) +
      "S: {tag} OK\n" +
      "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: * LIST () \"/\" Archive\n"
      "S: {tag} OK\n"
      "C: UID FETCH 5 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE "
      "BODY.PEEK\\[\\]<0.393216>\\)\n" +
      message(6, "Not asked for") + message(5, "Asked for") + message(5, "Again") +
      "S: {tag} OK\n"
      "C: UID FETCH 5 \\(UID BODY.PEEK\\[\\]\\)\n"
      "S: * 5 FETCH (UID 5 BODY[] \"whole five\")\n"
      "S: * 6 FETCH (UID 6 BODY[] \"whole six\")\n"
      "S: * 5 FETCH (UID 5 BODY[1] \"part one\")\n"
      "S: * 5 FETCH (BODY[] \"without a UID\")\n"
      "S: {tag} OK\n"
      "C: UID FETCH 5 \\(UID BODY.PEEK\\[2\\]\\)\n"
      "S: * 5 FETCH (UID 5 BODY[1] \"part one\")\n"
      "S: {tag} OK\n"
      "C: UID MOVE 5 \"Archive\"\nS: * OK [COPYUID 9 4 40] moved\nS: {tag} OK\n"
      "C: UID MOVE 6 \"Archive\"\nS: * OK [COPYUID 9 6 41] moved\nS: {tag} OK\n");
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  auto live = run_until_done(io, live_imap_session(**session));
  ASSERT_TRUE(live);
  auto& slot = live->slot();
  ASSERT_TRUE(run_until_done(io, ensure_imap_folder_selected(slot, "INBOX")));

  auto listed = run_until_done(io, fetch_imap_changes(slot, "INBOX", 7, "5,9:10", ""));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<MessageRef>{{"7.5.INBOX", 21, 5}, {"7.10.INBOX", 23, 10}}));
  auto everything = run_until_done(io, fetch_imap_changes(slot, "INBOX", 7, "1:*", ""));
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 1u);

  std::uint64_t bytes = 0;
  auto fetched = run_until_done(io, fetch_imap_messages(slot, {"7.5.INBOX"}, bytes));
  ASSERT_TRUE(fetched) << fetched.error().text() << server.log();
  ASSERT_EQ(fetched->size(), 1u);  // one record for the one UID asked for
  EXPECT_EQ(fetched->front().message.remote_id, "7.5.INBOX");
  EXPECT_EQ(fetched->front().message.subject, "Asked for");

  EXPECT_EQ(run_until_done(io, fetch_imap_part(slot, "n::7.5.INBOX")), "whole five");
  EXPECT_EQ(run_until_done(io, fetch_imap_part(slot, "n:2:7.5.INBOX")),
            SyncResult<std::string>(std::unexpected(SyncError::refused(std::string(kPartGone)))));

  // A COPYUID that pairs off a UID not moved says nothing about the ones that were.
  ASSERT_TRUE(run_until_done(io, move_imap_messages(slot, "INBOX", {5}, "Archive")));
  EXPECT_TRUE(slot.moved.empty());
  ASSERT_TRUE(run_until_done(io, move_imap_messages(slot, "INBOX", {6}, "Archive")));
  EXPECT_EQ(slot.moved, (std::map<std::string, std::string>{{"7.6.INBOX", "9.41.Archive"}}));
  expect_script_followed(server);
}

// A server that refuses a FETCH over one message (a damaged file behind it, a message it can't
// read for now) or ends the connection over it: the others of the batch are fetched all the
// same, in the same call, and only that one is set aside, with what the server can still say of
// it to stand in for it.
TEST_F(FakeSession, AFetchRefusedOverOneMessageSetsOnlyThatOneAside) {
  const std::string items =
      "\\(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK\\[\\]<0.393216>\\)\n";
  const auto message = [](std::uint32_t uid) {
    return fetched_message(
        "UID " + std::to_string(uid) + " FLAGS () INTERNALDATE \"7-Jul-2024 14:05:09 +0200\"",
        {"From: Ann <ann@example.org>", "Subject: Number " + std::to_string(uid), "", "Hello."});
  };
  const std::string list = "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: {tag} OK\n";
  const std::string envelope =
      "C: UID FETCH 2 \\(UID FLAGS INTERNALDATE ENVELOPE\\)\n"
      "S: * 2 FETCH (UID 2 FLAGS (\\Seen) INTERNALDATE \"7-Jul-2024 14:05:09 +0200\" ENVELOPE "
      "(\"Sun, 7 Jul 2024 14:00:00 +0200\" \"Minutes\" ((\"Bo \\\"B\\\"\" NIL \"bo\" "
      "\"example.org\")) NIL NIL ((NIL NIL \"alice\" \"example.org\")) NIL NIL NIL "
      "\"<minutes@example.org>\"))\n"
      "S: {tag} OK\n";
  const std::string noop = "C: NOOP\nS: {tag} OK\n";
  const std::string sign_in = signed_in("IMAP4rev1 CONDSTORE");
  const std::string select = selected("INBOX", 7, 10, 30, 3);
  struct Case {
    const char* what;
    std::string scenario;
  };
  const auto refused_with = [&](const std::string& refusal) {
    return sign_in + list + select + "C: UID FETCH 1:3 " + items + message(1) + "S: {tag} " +
           refusal + "\n" + noop + "C: UID FETCH 2 " + items + "S: {tag} " + refusal + "\n" + noop +
           "C: UID FETCH 3 " + items + message(3) + "S: {tag} OK\n" + envelope;
  };
  const std::string bye = "S: * BYE FETCH failed: Internal error occurred.\nCLOSE\n";
  const std::vector<Case> cases = {
      {"NO", refused_with("NO FETCH failed: Internal error occurred.")},
      {"NO [UNAVAILABLE]", refused_with("NO [UNAVAILABLE] The message can't be read now")},
      // Dovecot's way: the connection ends, after the answers it could give.
      {"BYE", sign_in + list + select + "C: UID FETCH 1:3 " + items + message(1) + bye + "---\n" +
                  sign_in + select + "C: UID FETCH 2 " + items + bye + "---\n" + sign_in + select +
                  "C: UID FETCH 3 " + items + message(3) + "S: {tag} OK\n" + envelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peers::FakeImap server(c.scenario);
    auto session = open(provider_for(server));
    ASSERT_TRUE(session);
    auto fetched =
        run_until_done(io, (*session)->fetch_messages({"7.1.INBOX", "7.2.INBOX", "7.3.INBOX"}));
    ASSERT_TRUE(fetched) << fetched.error().text() << server.log();
    std::vector<std::string> ids;
    for (const auto& record : *fetched) ids.push_back(record.message.remote_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"7.1.INBOX", "7.3.INBOX"}));
    const auto set_aside = (*session)->take_set_aside();
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(set_aside[0].remote_id, "7.2.INBOX");
    const auto& stand_in = set_aside[0].stand_in;
    EXPECT_EQ(stand_in.message.remote_id, "7.2.INBOX");
    EXPECT_EQ(stand_in.folders, (std::vector<std::string>{"INBOX"}));
    EXPECT_EQ(stand_in.message.subject, "Minutes");
    EXPECT_EQ(stand_in.message.from_email, "bo@example.org");
    EXPECT_EQ(stand_in.message.from_name, "Bo \"B\"");
    EXPECT_EQ(stand_in.message.rfc_id, "minutes@example.org");
    EXPECT_FALSE(stand_in.message.unread);
    EXPECT_EQ(stand_in.message.text, std::string(kUnreadableNote));
    EXPECT_TRUE((*session)->take_set_aside().empty());
    expect_script_followed(server);
  }
}

TEST_F(FakeSession, PartsByKey) {
  const std::string sign_in = signed_in("IMAP4rev1 CONDSTORE");
  const std::string list =
      "C: LIST \"\" \"\\*\"\n"
      "S: * LIST () \"/\" INBOX\n"
      "S: * LIST () \"/\" \"Work:Done\"\n"
      "S: {tag} OK\n";
  peers::FakeImap server(
      // Unusable keys are refused without a command; each failure costs the connection.
      sign_in + "---\n" + sign_in + "---\n" + sign_in + "---\n" + sign_in + "---\n" + sign_in +
      list + selected("INBOX", 4123, 100, 5, 90) +
      "C: UID FETCH 88 \\(UID BODY.PEEK\\[2\\]\\)\n"
      "S: * 80 FETCH (UID 88 BODY[2] \"eA==\")\n"
      "S: * 80 FETCH (UID 88 BODY[2] {10}\nS: SGVsbG8=\nS: )\n"
      "S: {tag} OK\n" +
      selected("Work:Done", 5, 10, 5, 3) +
      "C: UID FETCH 5 \\(UID BODY.PEEK\\[\\]\\)\n"
      "S: * 2 FETCH (UID 5 FLAGS (\\Seen))\n"
      "S: {tag} OK\n");
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  const SyncError unusable = SyncError::refused(std::string(kPartKeyUnusable));
  for (const char* key : {"nocolon", ":1:4123.88.INBOX", "b:1", "n:1]<0.9> BODY[:4123.88.INBOX"}) {
    EXPECT_EQ(run_until_done(io, (*session)->fetch_part(key)).error(), unusable) << key;
  }
  // The last answer's data counts; only the first letter of the encoding is read.
  EXPECT_EQ(run_until_done(io, (*session)->fetch_part("base64:2:4123.88.INBOX")), "Hello");
  // Only the first two colons split the key.
  EXPECT_EQ(run_until_done(io, (*session)->fetch_part("n::5.5.Work:Done")).error(),
            SyncError::refused(std::string(kPartGone)));
  expect_script_followed(server);
}

// One FETCH answer of a message with the subject "hi" in the fake server's escapes, with a body
// structure nested `depth` deep.
std::string structured_answer(int uid, int depth) {
  const std::string message = "Subject: hi\r\nFrom: a@b.example\r\n\r\nhello\r\n";
  std::string structure = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 7 1)";
  for (int i = 1; i < depth; ++i) structure = "(" + structure + " \"mixed\")";
  return "B: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS () INTERNALDATE \"17-Jul-2024 10:00:00 +0000\" RFC822.SIZE " +
         std::to_string(message.size()) + " BODYSTRUCTURE " + structure + " BODY[]<0> {" +
         std::to_string(message.size()) + "}\\r\\n" +
         std::regex_replace(message, std::regex("\r\n"), "\\r\\n") + ")\\r\\n\n";
}

// Servers that misbehave in ways nobody controls from here: each row must end in its failure (or
// its result) within a bounded time, and never take the connection's turn for ever.
TEST_F(FakeSession, HostileExchanges) {
  const std::string sign_in = signed_in("IMAP4rev1 CONDSTORE");
  const std::string list_command = "C: LIST \"\" \"\\*\"\n";
  const std::string inbox =
      list_command + "S: * LIST () \"/\" INBOX\nS: {tag} OK\n" + selected("INBOX", 7, 10, 100, 3);
  const auto answer = structured_answer;
  const auto batch = [&](int depth) {
    return inbox + "C: UID FETCH 1:3 \\(UID FLAGS .*BODYSTRUCTURE.*\\)\n" + answer(1, 2) +
           answer(2, depth) + answer(3, 2) + "S: {tag} OK\n" +
           (depth > 256 ? "C: UID FETCH 2 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODY.*\\)\n" +
                              answer(2, 1) + "S: {tag} OK\n"
                        : "");
  };
  constexpr std::size_t kHundredMegabytes = 100u << 20;
  enum class Op { List, Fetch, Whole };
  struct Case {
    std::string name;
    std::string script;
    Op op;
    std::optional<SyncError> failure;  // none: it succeeds
    std::size_t fetched = 3;           // of a fetch; those left out are set aside
  };
  const SyncError too_long = SyncError::of(FailureCode::TimedOut, std::string(kTookTooLong));
  const SyncError too_large = SyncError::of(FailureCode::Unreadable, std::string(kAnswerTooLarge));
  const std::vector<Case> cases = {
      {"an untagged line every 0.2 s", list_command + "R: * 0.2 * 1 EXISTS\n", Op::List, too_long},
      // Given up as soon as they are longer than any answer could be, not skipped to no end.
      {"an endless line", list_command + "B: * LIST () \"/\" \nX: 100000000000 aaaaaaaaaaaaaaaa\n",
       Op::List, too_large},
      {"an endless list", list_command + "B: * LIST (\nX: 100000000000 \\\\Marked \n", Op::List,
       too_large},
      {"a flood of answers",
       inbox + "C: UID FETCH 1 \\(UID BODY.PEEK\\[\\]\\)\nR: 20000 0 * OK [ALERT] still here\n",
       Op::Whole, SyncError::of(FailureCode::Unreadable, std::string(kTooManyAnswers))},
      {"a 100 MB literal",
       inbox + "C: UID FETCH 1 \\(UID BODY.PEEK\\[\\]\\)\nB: * 1 FETCH (UID 1 BODY[] {" +
           std::to_string(kHundredMegabytes) + "}\\r\\n\nX: " +
           std::to_string(kHundredMegabytes / 16) + " 0123456789abcdef\nS: )\nS: {tag} OK\n",
       Op::Whole, std::nullopt},
      {"depth 63", batch(63), Op::Fetch, std::nullopt},
      {"depth 64", batch(64), Op::Fetch, std::nullopt},
      {"depth 65", batch(65), Op::Fetch, std::nullopt},
      {"depth 200", batch(200), Op::Fetch, std::nullopt},
      {"depth 300: asked for again without its structure", batch(300), Op::Fetch, std::nullopt},
      {"depth 300 even alone: set aside, standing in with what its envelope can't tell",
       inbox + "C: UID FETCH 1:3 \\(UID FLAGS .*BODYSTRUCTURE.*\\)\n" + answer(1, 2) +
           answer(2, 300) + answer(3, 2) + "S: {tag} OK\n" +
           "C: UID FETCH 2 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODY.*\\)\n" + answer(2, 300) +
           "S: {tag} OK\nC: UID FETCH 2 \\(UID FLAGS INTERNALDATE ENVELOPE\\)\n" +
           "S: {tag} NO no envelope either\nC: NOOP\nS: {tag} OK\n",
       Op::Fetch, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::FakeImap server(sign_in + c.script);
    auto provider = provider_for(server);
    provider.connect.wait_limit = 1s;
    auto session = open(provider);
    ASSERT_TRUE(session) << session.error().text();
    const auto started = std::chrono::steady_clock::now();
    std::optional<SyncError> failure;
    switch (c.op) {
      case Op::List: {
        auto listed = run_until_done(io, (*session)->list_remote_folders());
        if (!listed) failure = listed.error();
        break;
      }
      case Op::Fetch: {
        auto fetched =
            run_until_done(io, (*session)->fetch_messages({"7.1.INBOX", "7.2.INBOX", "7.3.INBOX"}));
        if (!fetched) {
          failure = fetched.error();
          break;
        }
        ASSERT_EQ(fetched->size(), c.fetched);
        for (const auto& record : *fetched) EXPECT_EQ(record.message.subject, "hi");
        const auto set_aside = (*session)->take_set_aside();
        ASSERT_EQ(set_aside.size(), 3 - c.fetched);
        for (const auto& message : set_aside) {
          EXPECT_EQ(message.remote_id, "7.2.INBOX");
          EXPECT_EQ(message.stand_in.message.subject, kUnreadableSubject);
        }
        break;
      }
      case Op::Whole: {
        auto whole = run_until_done(io, (*session)->fetch_part("n::7.1.INBOX"));
        if (!whole) {
          failure = whole.error();
          break;
        }
        EXPECT_EQ(whole->size(), kHundredMegabytes);
        break;
      }
    }
    EXPECT_EQ(failure, c.failure)
        << server.log().substr(0, 2000) << " after "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Generous: the limits at work here are a few seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    if (!c.failure) expect_script_followed(server);
  }
}

// A completion whose tag the connection hasn't sent yet would be taken for the answer of the
// command that gets the tag next: here the LIST, which would end before the server listed a
// folder. It ends the connection instead, and the LIST fails as temporary without being sent.
TEST_F(FakeSession, ACompletionForATagNotSentEndsTheConnection) {
  const std::string sign_in = signed_in("IMAP4rev1 CONDSTORE");  // LOGIN a1, CAPABILITY a2
  peers::FakeImap server(sign_in +
                         "C: NOOP\nB: * 1 EXISTS\\r\\na3 OK done\\r\\na4 OK stray\\r\\n\n" +
                         "---\n" + sign_in + std::string(kTwoFolders));
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  {
    auto live = run_until_done(io, live_imap_session(**session));
    ASSERT_TRUE(live);
    // What came before the stray completion is the server's answer as ever.
    EXPECT_TRUE(run_until_done(io, slot_command(live->slot(), Command("NOOP"))));
  }
  EXPECT_EQ(run_until_done(io, (*session)->list_remote_folders()).error(),
            SyncError::of(FailureCode::Unreadable, std::string(kUnsentTag)));
  auto folders = run_until_done(io, (*session)->list_remote_folders());
  ASSERT_TRUE(folders) << folders.error().text() << server.log();
  EXPECT_EQ(folders->size(), 2u);
  expect_script_followed(server);
  EXPECT_EQ(server.log().find("1 a4"), std::string::npos) << server.log();
}

// Every IMAP connection has the system probe a quiet server, so that a wait on one whose other
// end is gone without a word (a dropped NAT entry, a laptop woken on another network) fails well
// within a minute instead of lasting until the next command's limit.
TEST_F(FakeSession, ConnectionsProbeAQuietServer) {
  peers::FakeImap server(signed_in("IMAP4rev1 CONDSTORE"));
  auto session = open(provider_for(server));
  ASSERT_TRUE(session);
  auto live = run_until_done(io, live_imap_session(**session));
  ASSERT_TRUE(live);
  auto* tcp = dynamic_cast<net::TcpStream*>(&live->slot().connection->client->stream());
  ASSERT_NE(tcp, nullptr);
  const int handle = tcp->socket().native_handle();
  const auto option = [&](int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(handle, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int given_up_after =
      idle + option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(idle, 0);
  EXPECT_LE(given_up_after, 45) << "seconds";
}

// An answer in a first sync's batch that never ends (a server that runs on and on, or one that
// announces more than any answer could be) is given up once it is longer than the largest answer
// by that much again, rather than skipped to an end that never comes. It costs its connection
// but not the batch: on a new one the first message not answered is asked for alone, and one
// whose answer never ends even then is set aside (its envelope asked for to stand in for it)
// while the rest of the batch is fetched together.
TEST_F(FakeSession, AnAnswerThatNeverEndsCostsTheConnectionNotTheBatch) {
  const std::string sign_in = signed_in("IMAP4rev1 CONDSTORE");
  const std::string inbox = selected("INBOX", 7, 10, 100, 3);
  const std::string listed = "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: {tag} OK\n";
  const std::string batch = "C: UID FETCH 1:3 \\(UID FLAGS .*BODYSTRUCTURE.*\\)\n";
  const auto together = [](std::string_view uids) {
    return "C: UID FETCH " + std::string(uids) + " \\(UID FLAGS .*BODYSTRUCTURE.*\\)\n";
  };
  // It names its message before it runs on; the other announces a body of 100 GB first.
  const std::string endless_line =
      "B: * 2 FETCH (UID 2 FLAGS () BODY[]<0> \nX: 100000000000 aaaaaaaaaaaaaaaa\n";
  const std::string huge_literal =
      "B: * 2 FETCH (BODY[]<0> {100000000000}\\r\\n\nX: 100000000000 aaaaaaaaaaaaaaaa\n";
  const std::string stand_in =
      "C: UID FETCH 2 \\(UID FLAGS INTERNALDATE ENVELOPE\\)\nS: {tag} OK\n";
  const std::pair<std::string, std::string> cases[] = {
      {"an endless line naming its message",
       sign_in + listed + inbox + batch + structured_answer(1, 2) + endless_line + "---\n" +
           sign_in + inbox + together("2") + endless_line + "---\n" + sign_in + inbox +
           together("3") + structured_answer(3, 2) + "S: {tag} OK\n" + stand_in},
      {"a literal announced too large, its message unnamed",
       sign_in + listed + inbox + batch + structured_answer(1, 2) + huge_literal + "---\n" +
           sign_in + inbox + together("2") + huge_literal + "---\n" + sign_in + inbox +
           together("3") + structured_answer(3, 2) + "S: {tag} OK\n" + stand_in},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    peers::FakeImap server(script);
    auto provider = provider_for(server);
    provider.connect.wait_limit = 1s;
    // Before the change, such an answer was followed to the command's limit, which this makes
    // a few seconds here (at 8 KiB/s it is many minutes).
    provider.connect.slowest_rate = 64u << 20;
    auto session = open(provider);
    ASSERT_TRUE(session) << session.error().text();
    auto fetched =
        run_until_done(io, (*session)->fetch_messages({"7.1.INBOX", "7.2.INBOX", "7.3.INBOX"}));
    ASSERT_TRUE(fetched) << fetched.error().text() << server.log().substr(0, 2000);
    std::vector<std::string> ids;
    for (const auto& record : *fetched) ids.push_back(record.message.remote_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"7.1.INBOX", "7.3.INBOX"}));
    expect_script_followed(server);
  }
}

// Each answer has its own time, counted from the last byte of the answer before: an answer that
// keeps trickling in without ever ending is given up long before the time its whole batch may
// take, and costs its connection but not the batch, as above. A batch of whole answers that
// keeps coming slowly goes on past what any one answer may take.
TEST_F(FakeSession, EachAnswerHasItsOwnTimeAndABatchOfWholeAnswersGoesOn) {
  constexpr int kBatch = 50;
  const std::string sign_in = signed_in("IMAP4rev1 CONDSTORE");
  const std::string inbox = selected("INBOX", 7, kBatch + 1, 100, kBatch);
  const std::string listed = "C: LIST \"\" \"\\*\"\nS: * LIST () \"/\" INBOX\nS: {tag} OK\n";
  const std::string structured = " \\(UID FLAGS .*BODYSTRUCTURE.*\\)\n";
  // A body of a megabyte announced, ten bytes of it every 0.1 s.
  const std::string trickle =
      "B: * 2 FETCH (UID 2 FLAGS () INTERNALDATE \"17-Jul-2024 10:00:00 +0000\" BODY[]<0> "
      "{1000000}\\r\\n\nR: * 0.1 0123456789\n";
  std::string rest, steady;
  for (int uid = 3; uid <= kBatch; ++uid) rest += structured_answer(uid, 2);
  for (int uid = 1; uid <= kBatch; ++uid) steady += structured_answer(uid, 2) + "SLEEP: 0.1\n";
  peers::FakeImap server(
      sign_in + listed + inbox + "C: UID FETCH 1:" + std::to_string(kBatch) + structured +
      structured_answer(1, 2) + trickle + "---\n" + sign_in + inbox + "C: UID FETCH 2" +
      structured + trickle + "---\n" + sign_in + inbox +
      "C: UID FETCH 3:" + std::to_string(kBatch) + structured + rest + "S: {tag} OK\n" +
      "C: UID FETCH 2 \\(UID FLAGS INTERNALDATE ENVELOPE\\)\nS: {tag} OK\n" +
      "C: UID FETCH 1:" + std::to_string(kBatch) + structured + steady + "S: {tag} OK\n");
  auto provider = provider_for(server);
  provider.connect.wait_limit = 500ms;
  // Each answer may take about 2.4 s here, a batch of 50 about 20 s.
  provider.connect.slowest_rate = 1u << 20;
  auto session = open(provider);
  ASSERT_TRUE(session) << session.error().text();
  std::vector<std::string> wanted;
  for (int uid = 1; uid <= kBatch; ++uid) wanted.push_back("7." + std::to_string(uid) + ".INBOX");
  // Bounded so that an answer followed to its batch's limit fails the test instead of passing it
  // late.
  auto fetched = run_until_done(io, net::with_timeout((*session)->fetch_messages(wanted), 12s));
  ASSERT_TRUE(fetched) << "still fetching";
  ASSERT_TRUE(*fetched) << (*fetched).error().text() << server.log().substr(0, 2000);
  EXPECT_EQ((*fetched)->size(), std::size_t{kBatch - 1});
  for (const auto& record : **fetched) EXPECT_NE(record.message.remote_id, "7.2.INBOX");

  // 50 whole answers 0.1 s apart: five seconds in all, twice what one answer may take.
  auto steadily = run_until_done(io, (*session)->fetch_messages(wanted));
  ASSERT_TRUE(steadily) << steadily.error().text() << server.log().substr(0, 2000);
  EXPECT_EQ(steadily->size(), std::size_t{kBatch});
  expect_script_followed(server);
}

// What a UID FETCH of message bodies asked for is the answers for its UIDs, and only those give
// it more time. A server (or a proxy before it) that sends anything else meanwhile has stopped
// answering the command once one answer's time has passed, long before the time the whole batch
// may take, and before the end of what it sends; the answers asked for, coming steadily, go on
// past one answer's time.
TEST_F(FakeSession, OnlyTheAnswersAskedForGiveAFetchMoreTime) {
  constexpr int kBatch = 50;
  std::vector<std::uint32_t> uids;
  std::string steady;
  for (int uid = 1; uid <= kBatch; ++uid) {
    uids.push_back(uid);
    steady += "S: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
              " BODY[] \"hi\")\nSLEEP: 0.1\n";
  }
  // Each goes on for far longer than the batch may take, then ends the command.
  const auto trickle = [](std::string_view line) {
    return "R: 300 0.1 " + std::string(line) + "\nS: {tag} OK\n";
  };
  const SyncError stopped = SyncError::of(FailureCode::TimedOut, std::string(kStoppedAnswering));
  const std::pair<std::string, std::optional<SyncError>> cases[] = {
      {trickle("* OK still working"), stopped},
      {trickle("* 99 FETCH (UID 99 FLAGS (\\Seen))"), stopped},
      {trickle("* 51 EXISTS"), stopped},
      {steady + "S: {tag} OK\n", std::nullopt},
  };
  for (const auto& [answers, outcome] : cases) {
    SCOPED_TRACE(answers.substr(0, 40));
    peers::FakeImap server(signed_in("IMAP4rev1 CONDSTORE") +
                           selected("INBOX", 7, kBatch + 1, 100, kBatch) +
                           "C: UID FETCH 1:50 \\(UID BODY.PEEK\\[\\]\\)\n" + answers);
    auto provider = provider_for(server);
    provider.connect.wait_limit = 500ms;
    // One answer may take under 2 s here, the batch about 20 s.
    provider.connect.slowest_rate = 1u << 20;
    auto session = open(provider);
    ASSERT_TRUE(session) << session.error().text();
    auto live = run_until_done(io, live_imap_session(**session));
    ASSERT_TRUE(live);
    ASSERT_TRUE(run_until_done(io, select_imap_folder(live->slot(), "INBOX")));
    std::size_t answered = 0;
    const UntaggedHandler count = [&](Response& response) {
      if (answers_uid_in(response, "1:50")) ++answered;
    };
    const Command fetch = Command("UID FETCH").raw("1:50").raw("(UID BODY.PEEK[])");
    auto done =
        run_until_done(io, slot_command(live->slot(), fetch, count,
                                        uid_fetch_limits(uids, 2 * kBodyPrefix, kBodyPrefix)));
    if (outcome) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *outcome);
    } else {
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(answered, std::size_t{kBatch});
      expect_script_followed(server);
    }
  }
}

// The cap on answers leaves room for what the selected folder holds: a large folder's change
// listing is no flood.
TEST_F(FakeSession, ALargeFolderIsListedInFull) {
  constexpr int kMessages = 25'000;
  peers::FakeImap server(
      signed_in("IMAP4rev1 CONDSTORE") + selected("INBOX", 7, kMessages + 1, 900, kMessages) +
      "C: UID FETCH 1:\\* \\(UID MODSEQ\\)\n" + "R: " + std::to_string(kMessages) +
      " 0 * 1 FETCH (UID 1 MODSEQ (5))\n" + "S: {tag} OK\n");
  auto session = open(provider_for(server));
  ASSERT_TRUE(session) << session.error().text();
  auto live = run_until_done(io, live_imap_session(**session));
  ASSERT_TRUE(live);
  ASSERT_TRUE(run_until_done(io, select_imap_folder(live->slot(), "INBOX")));
  auto refs = run_until_done(io, fetch_imap_changes(live->slot(), "INBOX", 7, "1:*", ""));
  ASSERT_TRUE(refs) << refs.error().text();
  EXPECT_EQ(refs->size(), std::size_t{kMessages});
  expect_script_followed(server);
}

}  // namespace
}  // namespace envelark::imap

// Submission against aiosmtpd: each kind of connection, the sign-in mechanisms, XOAUTH2, the
// envelope, byte-identical data, and the class of every scripted failure.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "peers.h"
#include "provider-imap/outgoing.h"
#include "provider-imap/smtp.h"
#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

using Mode = peers::SmtpSink::Mode;

// Builds the mail the tests send, with a fixed id, subject and body so that only sender and
// recipients vary. The lists come in by value, so moving the addresses out leaves the caller's own
// lists alone. Recipients get no display name, and Cc stays empty for a test to fill in itself.
store::OutgoingMail mail_to(std::vector<std::string> to, std::vector<std::string> bcc = {},
                            std::string from = "alice@example.org") {
  store::OutgoingMail mail;
  mail.message_id = "s1@envelark.test";
  mail.from = {"Alice", std::move(from)};
  for (auto& address : to) mail.to.push_back({std::nullopt, std::move(address)});
  for (auto& address : bcc) mail.bcc.push_back({std::nullopt, std::move(address)});
  mail.subject = "Hi";
  // Lines that are or begin with dots must survive the data's end marker.
  mail.text = "Hello.\n.\n..two\n.end\n";
  return mail;
}

// Holds what the sends of one test share: the event loop and the bytes of the last message. The
// sink is made in the test body instead, because many cases need a server with its own mode or an
// empty log.
class SmtpPeer : public ::testing::Test {
 protected:
  // Builds the message and submits it to the sink, blocking until the exchange ends. `secret` is a
  // password by default and an access token when `password` is false. The coroutine takes `mail`
  // by reference, which holds because run_until_done returns only once it has finished, so even a
  // temporary mail lives long enough.
  std::expected<void, SmtpFailure> send(const peers::SmtpSink& sink,
                                        const store::OutgoingMail& mail, std::string secret,
                                        bool password = true) {
    auto address = parse_server_address(sink.address());
    EXPECT_TRUE(address);
    auto built = build_outgoing_message(mail, {});
    EXPECT_TRUE(built);
    // Each send overwrites this, so a test must compare it with what the sink received before it
    // sends again.
    last_message = *built;
    return run_until_done(io, send_via_smtp(*address, "alice", std::move(secret), password, mail,
                                            *built, options(sink)));
  }
  // Makes the client trust the authority behind the sink's certificate. Without it a TLS sink
  // can't be reached, as the last check in ServerCheckSignsInAndSaysGoodbye shows.
  static ConnectOptions options(const peers::SmtpSink& sink) {
    ConnectOptions options;
    options.extra_ca_file = sink.ca_file();
    return options;
  }
  static int count(const std::string& text, const std::string& word) {
    int n = 0;
    // The search resumes one character past each hit, so overlapping hits count too: "aa" is found
    // twice in "aaa". The log lines looked for here can't overlap themselves, so their count is
    // the plain one.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  asio::io_context io;
  std::string last_message;
};

TEST_F(SmtpPeer, DeliversTheBuiltBytesOverEveryKindOfConnection) {
  for (const Mode mode : {Mode::StartTls, Mode::ImplicitTls, Mode::Plain}) {
    peers::SmtpSink sink({.mode = mode});
    auto mail = mail_to({"bob@example.org", "carol@example.org"}, {"hidden@example.org"});
    // Bob is now in both To and Cc. The envelope below names him twice, so addresses are passed on
    // as listed, with no merging of duplicates.
    mail.cc = {{"Bob again", "bob@example.org"}};
    auto sent = send(sink, mail, "secret");
    ASSERT_TRUE(sent) << sink.address() << " " << sent.error().error.text() << sink.log();
    // Stops the test here when the count is wrong, since the next lines index the first message
    // and envelope.
    ASSERT_EQ(sink.messages().size(), 1u);
    // Byte equality also covers the body's dot lines: a dot added for the transfer must be gone
    // again on arrival, and the lone dot must not have cut the message short.
    EXPECT_EQ(sink.messages()[0], last_message);
    EXPECT_EQ(sink.envelopes()[0],
              "alice@example.org\nbob@example.org\ncarol@example.org\nbob@example.org\n"
              "hidden@example.org\n");
    const std::string log = sink.log();
    // STARTTLS needs a second EHLO, because what the server announced in the clear doesn't count
    // once the connection is encrypted. The other two modes greet once.
    EXPECT_EQ(count(log, "EHLO [127.0.0.1]\n"), mode == Mode::StartTls ? 2 : 1) << log;
    EXPECT_EQ(count(log, "AUTH PLAIN\n"), 1) << log;
    EXPECT_TRUE(log.ends_with("DATA\nQUIT\n")) << log;
  }
}

// Each recipient draws a reply of its own, and a server that names the recipient in it sends
// some 50 bytes each: a send to thousands is still one send, in full.
TEST_F(SmtpPeer, ASendToThousandsOfRecipientsGoesOnce) {
  // At some 50 bytes each, 3000 replies come to about 150,000 bytes, more than twice the 64 KiB
  // one reply may hold. A limit added up over the whole exchange, and not applied to each reply,
  // would be passed here.
  constexpr int kRecipients = 3000;
  peers::SmtpSink sink;
  std::vector<std::string> to;
  // Built in the form the sink records: the sender first, then each recipient in order, one to a
  // line.
  std::string envelope = "alice@example.org\n";
  for (int i = 0; i < kRecipients; ++i) {
    to.push_back("reader" + std::to_string(i) + "@example.org");
    envelope += to.back() + "\n";
  }
  auto sent = send(sink, mail_to(to), "secret");
  ASSERT_TRUE(sent) << sent.error().error.text();
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sink.messages()[0], last_message);
  EXPECT_EQ(sink.envelopes()[0], envelope);
  // A single DATA shows that the recipients weren't split over several submissions.
  EXPECT_EQ(count(sink.log(), "DATA\n"), 1);
}

// Each row pairs the mechanisms a server offers with a password that picks its scripted answer.
// Together they show when a failed sign-in may move on to another mechanism and when it must stop.
TEST_F(SmtpPeer, PasswordMechanismsAndRejection) {
  struct Case {
    std::string mechanisms;
    std::string password;
    std::string auth_log;  // the AUTH lines the server saw
    // None means that the send must succeed, and the two fields after it then go unchecked.
    std::optional<FailureCode> failure;
    std::uint16_t reply_code = 0;  // of the reply that ended the sign-in
    std::string enhanced_code;
  };
  const Case cases[] = {
      {"LOGIN PLAIN", "secret", "AUTH PLAIN\n", std::nullopt, 0, ""},
      {"LOGIN", "secret", "AUTH LOGIN\n", std::nullopt, 0, ""},
      // 535: LOGIN isn't tried
      {"PLAIN LOGIN", "wrong", "AUTH PLAIN\n", FailureCode::SignInNeeded, 535, "5.7.8"},
      {"LOGIN", "wrong", "AUTH LOGIN\n", FailureCode::SignInNeeded, 535, "5.7.8"},
      {"", "secret", "", FailureCode::Other, 0,
       ""},  // only XOAUTH2: nothing in common, not a rejection
      // The server can't check the password now: try later, don't ask for it again.
      {"PLAIN LOGIN", "busy", "AUTH PLAIN\n", FailureCode::Busy, 454, "4.7.0"},
      {"PLAIN LOGIN", "weblogin", "AUTH PLAIN\n", FailureCode::SignInNeeded, 534, "5.7.14"},
  };
  for (const auto& c : cases) {
    peers::SmtpSink sink({.mechanisms = c.mechanisms});
    auto sent = send(sink, mail_to({"bob@example.org"}), c.password);
    std::string auth_log;
    std::istringstream lines(sink.log());
    // Keeps just the AUTH lines of the log, in order; getline drops the line end, so it is put
    // back to match the table.
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("AUTH")) auth_log += line + "\n";
    }
    // "LOGIN PLAIN" still expects AUTH PLAIN alone: PLAIN is preferred whatever order the server
    // lists. With nothing in common no AUTH is sent at all, which is why that row has reply code
    // 0.
    EXPECT_EQ(auth_log, c.auth_log) << c.mechanisms;
    if (!c.failure) {
      EXPECT_TRUE(sent) << c.mechanisms << " " << sent.error().error.text();
      continue;
    }
    ASSERT_FALSE(sent) << c.mechanisms;
    EXPECT_EQ(sent.error().error.code(), *c.failure) << c.mechanisms;
    // Sign-in comes before DATA, so a failure here can't leave a message in doubt.
    EXPECT_FALSE(sent.error().may_have_sent);
    EXPECT_EQ(sent.error().reply_code, c.reply_code) << c.password;
    EXPECT_EQ(sent.error().enhanced_code, c.enhanced_code) << c.password;
    // The prefix is expected only on failures that may pass. A request to sign in again and a
    // final refusal are left out of this check.
    if (!sent.error().error.is_final() && *c.failure != FailureCode::SignInNeeded) {
      EXPECT_TRUE(sent.error().error.text().starts_with("couldn't reach localhost: "))
          << sent.error().error.text();
    }
    if (c.password == "busy") {
      EXPECT_EQ(sent.error().error.text(),
                "couldn't reach localhost: 454 4.7.0 Temporary authentication failure");
    }
    // A failed connection phase leaves nothing to say goodbye on.
    EXPECT_EQ(sink.log().find("QUIT"), std::string::npos) << sink.log();
  }
}

// The refusal must come before anything secret is sent, both when sending and when checking the
// server.
TEST_F(SmtpPeer, AStartTlsServerThatWontEncryptNeverSeesTheCredentials) {
  peers::SmtpSink sink({.mode = Mode::NoStartTls});
  auto sent = send(sink, mail_to({"bob@example.org"}), "secret");
  ASSERT_FALSE(sent);
  // Compares the whole failure. The reply code is 0 and the enhanced code empty because the client
  // itself gave up; no reply ended the exchange.
  EXPECT_EQ(sent.error(),
            (SmtpFailure{SyncError::refused("localhost won't encrypt the connection, so Envelark "
                                            "can't send through it."),
                         false, 0, ""}));
  // The log ends at the first EHLO: neither STARTTLS nor AUTH was tried once the offer was
  // missing.
  EXPECT_EQ(sink.log(), "EHLO [127.0.0.1]\n");
  EXPECT_EQ(run_until_done(io, check_smtp_server(sink.address(), "alice", "secret", options(sink)))
                .error()
                .code(),
            FailureCode::Refused);
}

// The addresses pick the fault: the sender busy@ draws 451, the recipient reject@ draws 550, drop@
// loses the connection after DATA, and nodata@ gets a 250 where the go-ahead should be. Unlike
// password sign-in failures, these texts start with the reply itself, with no "couldn't reach"
// before it.
TEST_F(SmtpPeer, ScriptedRefusalsGiveTheirClass) {
  struct Case {
    store::OutgoingMail mail;
    std::string text_start;
    FailureCode kind;
    bool may_have_sent;
    bool data_sent;
    std::uint16_t reply_code;
  };
  const Case cases[] = {
      {mail_to({"bob@example.org"}, {}, "busy@example.org"), "451 ", FailureCode::Busy, false,
       false, 451},
      {mail_to({"bob@example.org", "reject@example.org", "carol@example.org"}), "550 ",
       FailureCode::Refused, false, false, 550},
      {mail_to({"drop@example.org"}), "the sending server closed the connection",
       FailureCode::Closed, true, true, 0},
      // Not the go-ahead: the message never went, so nothing is uncertain.
      {mail_to({"nodata@example.org"}), "250 2.0.0 No data wanted", FailureCode::Other, false, true,
       250},
  };
  for (const auto& c : cases) {
    peers::SmtpSink sink;
    auto sent = send(sink, c.mail, "secret");
    ASSERT_FALSE(sent) << c.text_start;
    EXPECT_EQ(sent.error().error.code(), c.kind) << sent.error().error.text();
    EXPECT_TRUE(sent.error().error.text().starts_with(c.text_start)) << sent.error().error.text();
    EXPECT_EQ(sent.error().may_have_sent, c.may_have_sent) << c.text_start;
    EXPECT_EQ(sent.error().reply_code, c.reply_code) << c.text_start;
    const std::string log = sink.log();
    EXPECT_EQ(log.find("DATA") != std::string::npos, c.data_sent) << log;
    // The envelope stops at its first refusal; the goodbye is still said where it can be.
    EXPECT_EQ(log.find("carol"), std::string::npos) << log;
    // The row that may have sent is the one whose connection was dropped, so there is nothing left
    // to send QUIT on.
    if (!c.may_have_sent) {
      EXPECT_TRUE(log.ends_with("QUIT\n")) << log;
    }
  }
}

// The token picks the server's answer. A 530 counts as a refusal here, though the same code to a
// password asks for the password again; a 535 or a 334 challenge asks for a new sign-in.
TEST_F(SmtpPeer, AccessTokensSignInWithXoauth2) {
  struct Case {
    std::string token;
    std::optional<SmtpFailure> failure;
  };
  const Case cases[] = {
      {"good", std::nullopt},
      {"busy", SmtpFailure{SyncError::of(FailureCode::Busy,
                                         "454 4.7.0 Temporary authentication failure", "454 4.7.0"),
                           false, 454, "4.7.0"}},
      {"refuse", SmtpFailure{SyncError::of(FailureCode::Refused,
                                           "530 5.7.0 Authentication required", "530 5.7.0"),
                             false, 530, "5.7.0"}},
      // Even though the server then says 235.
      {"challenge", SmtpFailure{SyncError::needs_sign_in(), false, 334, ""}},
      {"stale", SmtpFailure{SyncError::needs_sign_in(), false, 535, "5.7.8"}},
  };
  for (const auto& c : cases) {
    peers::SmtpSink sink;
    auto sent = send(sink, mail_to({"bob@example.org"}), c.token, false);
    const std::string log = sink.log();
    // The log shows the decoded sign-in string, with ^A for the control character that separates
    // its fields.
    EXPECT_NE(log.find("XOAUTH2 user=alice^Aauth=Bearer " + c.token + "^A^A\n"), std::string::npos)
        << log;
    // QUIT is expected after a failed token sign-in too, whereas a failed password sign-in ends
    // without one.
    EXPECT_TRUE(log.ends_with("QUIT\n")) << log;
    if (!c.failure) {
      EXPECT_TRUE(sent) << sent.error().error.text();
      EXPECT_EQ(sink.messages().size(), 1u);
      continue;
    }
    ASSERT_FALSE(sent) << c.token;
    EXPECT_EQ(sent.error(), *c.failure) << c.token;
    EXPECT_EQ(log.find("MAIL"), std::string::npos) << log;
  }
}

TEST_F(SmtpPeer, ServerCheckSignsInAndSaysGoodbye) {
  peers::SmtpSink sink({.mode = Mode::ImplicitTls});
  EXPECT_TRUE(
      run_until_done(io, check_smtp_server(sink.address(), "alice", "secret", options(sink))));
  // Read before the later checks connect to the same sink, so it holds one exchange. There is no
  // MAIL: a check signs in and leaves.
  EXPECT_EQ(sink.log(), "EHLO [127.0.0.1]\nAUTH PLAIN\nQUIT\n");
  EXPECT_EQ(run_until_done(io, check_smtp_server(sink.address(), "alice", "nope", options(sink))),
            std::unexpected(SyncError::needs_sign_in()));
  // An untrusted certificate is a connection failure, not a refusal.
  auto untrusted = run_until_done(io, check_smtp_server(sink.address(), "alice", "secret"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("couldn't reach localhost: "))
      << untrusted.error().text();
}

}  // namespace
}  // namespace envelark::imap

namespace envelark::imap {
namespace {

// Replies sent in the clear right behind STARTTLS's go-ahead could have been slipped in by
// someone between the two sides: they must not be read as the encrypted server's.
TEST(SmtpStartTls, RepliesAheadOfTheHandshakeAreRefused) {
  // The script's B line puts the go-ahead and a forged EHLO reply into one burst, so the extra
  // lines are already waiting when the client turns to the handshake.
  peers::FakeImap server(
      "S: 220 fake ready\n"
      "L: EHLO \\[127\\.0\\.0\\.1\\]\n"
      "S: 250-fake\nS: 250 STARTTLS\n"
      "L: STARTTLS\n"
      "B: 220 go ahead\\r\\n250-fake\\r\\n250 AUTH PLAIN\\r\\n\n"
      "HANG\n");
  asio::io_context io;
  auto checked = run_until_done(
      io, check_smtp_server("smtp+starttls://localhost:" + std::to_string(server.port()), "alice",
                            "secret"));
  EXPECT_EQ(
      checked,
      std::unexpected(SyncError::of(FailureCode::Tls,
                                    "couldn't reach localhost: the sending server sent data before "
                                    "encrypting")
                          .at_host("localhost")));
  // The forged reply offers AUTH PLAIN; a client that believed it would have sent the password.
  EXPECT_EQ(server.log().find("AUTH"), std::string::npos) << server.log();
  EXPECT_EQ(server.log().find("UNEXPECTED"), std::string::npos) << server.log();
}

// Servers that keep a sign-in going past its last step: each extra challenge is cancelled and
// its final reply read, so the next command's reply is never taken for this one's.
TEST(SmtpSignIn, AnExtraChallengeIsCancelledAndTheExchangeStaysInStep) {
  const std::string greeting =
      "S: 220 fake ready\n"
      "L: EHLO \\[127\\.0\\.0\\.1\\]\n";
  const std::string login =
      "L: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nL: YWxpY2U=\nS: 334 UGFzc3dvcmQ6\nL: c2VjcmV0\n";
  // A line after the last expected one is logged as unexpected and ends the connection.
  const std::string nothing_more = "L: nothing more\n";
  struct Case {
    std::string name;
    std::string script;
    SyncResult<void> result;
  };
  // In the first row the cancelled PLAIN ends in 501, which lets LOGIN be tried. In the second
  // LOGIN was the last choice, so its 501 becomes the error. In the third 454 ends the sign-in at
  // once, although LOGIN is on offer.
  const Case cases[] = {
      {"PLAIN asks again, LOGIN then works",
       greeting + "S: 250-fake\nS: 250 AUTH PLAIN LOGIN\n" +
           "L: AUTH PLAIN AGFsaWNlAHNlY3JldA==\nS: 334 \nL: \\*\nS: 501 5.7.0 Cancelled\n" + login +
           "S: 235 2.7.0 Accepted\nL: QUIT\nS: 221 Bye\nCLOSE\n",
       {}},
      {"LOGIN asks for more after the password",
       greeting + "S: 250-fake\nS: 250 AUTH LOGIN\n" + login +
           "S: 334 \nL: \\*\nS: 501 5.7.0 Cancelled\n" + nothing_more,
       std::unexpected(SyncError::of(FailureCode::Other,
                                     "couldn't reach localhost: 501 5.7.0 Cancelled", "501 5.7.0")
                           .at_host("localhost"))},
      {"454 to PLAIN",
       greeting + "S: 250-fake\nS: 250 AUTH PLAIN LOGIN\n" +
           "L: AUTH PLAIN AGFsaWNlAHNlY3JldA==\n" +
           "S: 454 4.7.0 Temporary authentication failure\n" + nothing_more,
       std::unexpected(
           SyncError::of(FailureCode::Busy,
                         "couldn't reach localhost: 454 4.7.0 Temporary authentication failure",
                         "454 4.7.0")
               .at_host("localhost"))},
  };
  for (const auto& c : cases) {
    peers::FakeImap server(c.script);
    asio::io_context io;
    auto checked = run_until_done(
        io,
        check_smtp_server("smtp://localhost:" + std::to_string(server.port()), "alice", "secret"));
    EXPECT_EQ(checked, c.result) << c.name << ": "
                                 << (checked ? std::string("ok") : checked.error().text());
    // An unexpected line would mean that the client went on after the exchange should have ended,
    // or fell out of step with the replies.
    EXPECT_EQ(server.log().find("UNEXPECTED"), std::string::npos) << c.name << "\n" << server.log();
  }
}

// One reply may hold 64 KiB however many lines it has: an EHLO reply within that is read whole,
// one past it is refused rather than kept growing.
TEST(SmtpReplies, AReplyPastItsSizeIsUnreadable) {
  // Each repeated line is "250-", 1000 letters and a line end, 1006 bytes in all. 60 of them make
  // 60,360 bytes, under the limit of 65,536; 70 make 70,420, over it.
  const std::string greeted =
      "S: 220 fake ready\nL: EHLO \\[127\\.0\\.0\\.1\\]\nR: {lines} 0 250-" +
      std::string(1000, 'x') + "\nS: 250 AUTH PLAIN\n";
  struct Case {
    std::string lines;
    std::string rest;
    SyncResult<void> result;
  };
  const Case cases[] = {
      {"60",
       "L: AUTH PLAIN AGFsaWNlAHNlY3JldA==\nS: 235 2.7.0 Accepted\nL: QUIT\nS: 221 Bye\nCLOSE\n",
       {}},
      {"70", "L: nothing more\n",
       std::unexpected(SyncError::of(FailureCode::Unreadable,
                                     "couldn't reach localhost: the sending server sent a reply "
                                     "Envelark can't read")
                           .at_host("localhost"))},
  };
  for (const auto& c : cases) {
    std::string script = greeted;
    // Fills in the line count; 7 is the length of "{lines}". The script is a fresh copy for each
    // case, so the placeholder is there every time.
    script.replace(script.find("{lines}"), 7, c.lines);
    peers::FakeImap server(script + c.rest);
    asio::io_context io;
    auto checked = run_until_done(
        io,
        check_smtp_server("smtp://localhost:" + std::to_string(server.port()), "alice", "secret"));
    EXPECT_EQ(checked, c.result) << c.lines << ": "
                                 << (checked ? std::string("ok") : checked.error().text());
    EXPECT_EQ(server.log().find("UNEXPECTED"), std::string::npos) << c.lines << "\n"
                                                                  << server.log();
  }
}

}  // namespace
}  // namespace envelark::imap

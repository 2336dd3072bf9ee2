// What the user reads for failures made where they happen: a refused connection, a certificate
// for another name, a silent server, a NO with each response code the IMAP client knows, SMTP
// replies, JMAP errors, the HTTP client's failures and statuses, a sign-in service out of reach
// and SQLite's result codes, each to its sentence and to the title bar's line for the account.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/io_context.hpp>

#include "app/errors.h"
#include "http_peer.h"
#include "mail-auth/auth_error.h"
#include "mail-store/connection.h"
#include "net/http.h"
#include "net/test_support.h"
#include "net/url.h"
#include "peers.h"
#include "provider-imap/connection.h"
#include "provider-imap/errors.h"
#include "provider-imap/smtp.h"
#include "provider-jmap/provider.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;
using provider::SyncError;

// Spelled out again instead of using kMailboxFull, so a change of the wording in errors.h makes
// these rows fail until it is repeated here.
constexpr std::string_view kMailboxFullSentence =
    "Your mailbox on the server is full. Delete some mail and try again.";

// One failure with both texts it must produce: `sentence` from sentence_for and `status` from
// account_status_text. `what` only labels the row in a failed check.
struct Row {
  std::string what;
  Failure failure;
  std::string sentence;
  std::string status;  // for the account "Work" whose own server is "imap.example.com"
};

// The account's host is the same for every row, so `status` also shows whether a failure carried
// its own host: "Work (imap.example.com)" means it had none, and another name in the brackets
// means it did.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(sentence_for(row.failure), row.sentence) << row.what;
    EXPECT_EQ(account_status_text("Work", row.failure, "imap.example.com"), row.status) << row.what;
  }
}

// Address and options are taken by value because the coroutine may suspend, and references to a
// caller's temporaries could then dangle.
asio::awaitable<Failure> connect_failing(imap::ServerAddress address,
                                         imap::ConnectOptions options) {
  auto connecting =
      imap::connect_imap(std::move(address), "alice", "secret", true, std::move(options));
  auto connected = co_await std::move(connecting);
  // A connection that succeeds has no error to read, so it comes back as a failure with code
  // Other, and the checks for a specific code then fail with "connected" as their text.
  if (connected) co_return Failure(FailureCode::Other, "connected");
  co_return std::move(connected.error()).failure();
}

// Drives the coroutine to its end before returning, so the tests can use the failure as a plain
// value.
Failure connect_failure(imap::ServerAddress address, imap::ConnectOptions options = {}) {
  return net::run_to_end(connect_failing(std::move(address), std::move(options)));
}

// Four ways for a connection to fail: nobody listens, the certificate is for another name, the
// server says nothing, and it says goodbye at once. The first two failures bring the host they
// were made for, while the silent server and the goodbye bring none and take the account's, as the
// expected status lines show.
TEST(FailureSentences, ConnectionsThatFail) {
  // The refused connection depends on nothing listening on this port, so no peer may be started on
  // it.
  const std::uint16_t closed = peers::free_port();
  peers::FakeImap misnamed("S: * OK ready\n", {.tls = true, .dns_name = "wrong.example"});
  imap::ConnectOptions trusting;
  // Trusting the peer's own authority leaves the name as the only thing wrong with its
  // certificate: it is issued for "wrong.example" and the client asks for "localhost".
  trusting.extra_ca_file = misnamed.ca_file();
  peers::FakeImap silent("HANG\n");
  imap::ConnectOptions impatient;
  // Keeps the test short, since the silent peer never answers and the client waits until its limit
  // is reached.
  impatient.wait_limit = 200ms;
  peers::FakeImap bye("S: * BYE shutting down\n");

  const Failure refused = connect_failure({"127.0.0.1", closed, false, false});
  EXPECT_EQ(refused.code(), FailureCode::Connect) << refused.detail();
  const Failure mismatch = connect_failure({"localhost", misnamed.port(), true, false}, trusting);
  EXPECT_EQ(mismatch.code(), FailureCode::Tls) << mismatch.detail();
  // The code Tls alone would also fit an untrusted authority; the detail proves that it was the
  // name that failed.
  EXPECT_NE(mismatch.detail().find("hostname mismatch"), std::string::npos) << mismatch.detail();
  const Failure quiet = connect_failure({"127.0.0.1", silent.port(), false, false}, impatient);
  EXPECT_EQ(quiet.code(), FailureCode::TimedOut) << quiet.detail();

  const std::string connect(kCouldNotConnect);
  expect_rows({
      {"refused", refused, "Couldn't reach 127.0.0.1. Try again later.",
       "Work: Couldn't reach 127.0.0.1. Try again later."},
      {"name mismatch", mismatch, connect, "Work (localhost): " + connect},
      {"silent", quiet, connect, "Work (imap.example.com): " + connect},
      {"goodbye", connect_failure({"127.0.0.1", bye.port(), false, false}), connect,
       "Work (imap.example.com): " + connect},
  });
}

TEST(FailureSentences, ImapResponseCodes) {
  // The default text "refused" is chosen to say nothing: it doesn't read as a sentence and hits no
  // word list. A code without a meaning of its own therefore ends in kSomethingWentWrong, and any
  // other result must come from the code.
  const auto no = [](std::string_view code, std::string_view text = "refused") {
    auto judged = imap::map_imap_error("NO", imap::ResponseCode{std::string(code), {}}, text);
    // Should map_imap_error not see a NO as an error, a default Failure is compared with the row
    // instead of reading an error that isn't there.
    return judged ? Failure() : judged.error().failure();
  };
  const std::string sign_in(kSignInAgain);
  const std::string busy(kServerBusy);
  const std::string wrong(kSomethingWentWrong);
  std::vector<Row> rows = {
      {"OVERQUOTA", no("OVERQUOTA", "Mailbox is full"), std::string(kMailboxFullSentence),
       "Work (imap.example.com): " + std::string(kMailboxFullSentence)},
      {"AUTHENTICATIONFAILED", no("AUTHENTICATIONFAILED"), sign_in,
       "Work (imap.example.com): " + sign_in},
      {"AUTHORIZATIONFAILED", no("AUTHORIZATIONFAILED"), sign_in,
       "Work (imap.example.com): " + sign_in},
      {"EXPIRED", no("EXPIRED"), sign_in, "Work (imap.example.com): " + sign_in},
      {"UNAVAILABLE", no("UNAVAILABLE"), busy, "Work (imap.example.com): " + busy},
      {"INUSE", no("INUSE"), busy, "Work (imap.example.com): " + busy},
      {"LIMIT", no("LIMIT"), busy, "Work (imap.example.com): " + busy},
      // The server's own sentence reaches the user as it wrote it.
      {"NOPERM with a sentence", no("NOPERM", "You may not change this folder."),
       "You may not change this folder.",
       "Work (imap.example.com): You may not change this folder."},
      {"no code, a sentence",
       imap::map_imap_error("NO", std::nullopt, "Try later.").error().failure(), "Try later.",
       "Work (imap.example.com): Try later."},
  };
  // A folder renamed by another program while the account's sync read it: Dovecot's own words
  // carry its timings, which tell the user nothing.
  rows.push_back({"NONEXISTENT",
                  no("NONEXISTENT", "Mailbox doesn't exist: Old (0.001 + 0.000 secs)."),
                  "Mailbox doesn't exist: Old (0.001 + 0.000 secs).",
                  "Work (imap.example.com): " + std::string(kChangedWhileReading)});
  // These codes share the default text and give the general sentence. NONEXISTENT is the exception
  // in the status line only: for a whole account it reads as kChangedWhileReading, while
  // sentence_for still treats it like the others.
  for (std::string_view code :
       {"SERVERBUG", "CORRUPTION", "EXPUNGEISSUED", "NONEXISTENT", "PRIVACYREQUIRED",
        "CONTACTADMIN", "NOPERM", "CANNOT", "CLIENTBUG", "ALREADYEXISTS", "TRYCREATE",
        "HASCHILDREN", "BADCHARSET", "UNKNOWN-CTE", "TOOBIG", "ALERT"}) {
    rows.push_back({std::string(code), no(code), wrong,
                    "Work (imap.example.com): " +
                        (code == "NONEXISTENT" ? std::string(kChangedWhileReading) : wrong)});
  }
  expect_rows(rows);
  // account_status_text picks its different wording by this code, so the status rows for
  // NONEXISTENT depend on it.
  EXPECT_EQ(no("NONEXISTENT").code(), FailureCode::NotFound);
  // The server's own code survives the mapping beside the general FailureCode.
  EXPECT_EQ(no("OVERQUOTA").protocol_code(), "OVERQUOTA");
}

// Replies 421 and 451 ask for a later try and read as a busy server. Reply 452 reads as a full
// mailbox with or without "4.2.2" in its text, but 552 gives the general sentence although its
// text says "Mailbox full" as well.
TEST(FailureSentences, SmtpReplies) {
  const auto reply = [](std::uint16_t code, std::string_view text) {
    return imap::smtp_reply_error(code, text).failure();
  };
  const std::string busy(kServerBusy);
  const std::string full(kMailboxFullSentence);
  const std::string wrong(kSomethingWentWrong);
  expect_rows({
      {"421", reply(421, "4.3.2 Service shutting down"), busy, "Work (imap.example.com): " + busy},
      {"451", reply(451, "4.7.1 Greylisted, try again"), busy, "Work (imap.example.com): " + busy},
      {"452 4.2.2", reply(452, "4.2.2 Mailbox full"), full, "Work (imap.example.com): " + full},
      {"452", reply(452, "Insufficient system storage"), full, "Work (imap.example.com): " + full},
      {"550 5.1.1", reply(550, "5.1.1 User unknown"), wrong, "Work (imap.example.com): " + wrong},
      {"552 5.2.2", reply(552, "5.2.2 Mailbox full"), wrong, "Work (imap.example.com): " + wrong},
      {"554 5.7.1", reply(554, "5.7.1 Message rejected as spam"), wrong,
       "Work (imap.example.com): " + wrong},
  });
  // The reply code and the enhanced status at the start of the text are kept together, so "552"
  // and "5.2.2" become "552 5.2.2".
  EXPECT_EQ(reply(552, "5.2.2 Mailbox full").protocol_code(), "552 5.2.2");
  // A 5xx is final: the send is given up and its draft kept.
  EXPECT_TRUE(imap::smtp_reply_error(552, "5.2.2 Mailbox full").is_final());
  // The same words under 452 aren't final, which shows that the reply code decides and not the
  // text.
  EXPECT_FALSE(imap::smtp_reply_error(452, "4.2.2 Mailbox full").is_final());
}

TEST(FailureSentences, JmapErrors) {
  // Builds the error object of a JMAP method by pasting the type into JSON text, so a type must
  // hold nothing that needs escaping. The parsed result is read without a check for the same
  // reason.
  const auto method = [](std::string type) {
    auto arguments = core::json::parse(R"({"type":")" + type + R"("})", 8);
    return jmap::client_failure_into(jmap::method_failure(*arguments)).failure();
  };
  const auto status = [](int code) {
    return jmap::client_failure_into(jmap::refusal_of(net::HttpResponse{code, {}, {}})).failure();
  };
  // An unresolved name reads as a connection problem without naming a server, unlike a refused
  // connection, whose sentence says which server couldn't be reached.
  const jmap::JmapClientFailure unresolved = jmap::transport_failure(
      net::HttpFailure(net::curl_code(6), "Could not resolve host", "curl 6"));
  const jmap::JmapClientFailure unreadable = jmap::unreadable_reply("not JSON");
  const std::string busy(kServerBusy);
  const std::string connect(kCouldNotConnect);
  const std::string wrong(kSomethingWentWrong);
  const std::string sign_in(kSignInAgain);
  // cannotCalculateChanges means the server can't tell what changed since the client's last state,
  // so its sentence speaks of checking the account from the start.
  const std::string over(kStartingOver);
  expect_rows({
      {"overQuota", method("overQuota"), std::string(kMailboxFullSentence),
       "Work (imap.example.com): " + std::string(kMailboxFullSentence)},
      {"serverUnavailable", method("serverUnavailable"), busy, "Work (imap.example.com): " + busy},
      {"cannotCalculateChanges", method("cannotCalculateChanges"), over,
       "Work (imap.example.com): " + over},
      {"serverFail", method("serverFail"), wrong, "Work (imap.example.com): " + wrong},
      {"401", status(401), sign_in, "Work (imap.example.com): " + sign_in},
      {"503", status(503), busy, "Work (imap.example.com): " + busy},
      {"unresolved", jmap::client_failure_into(unresolved).failure(), connect,
       "Work (imap.example.com): " + connect},
      {"unreadable", jmap::client_failure_into(unreadable).failure(), wrong,
       "Work (imap.example.com): " + wrong},
  });
}

// One GET through the HTTP client: the failure it made, or the answer's status as a failure at
// the URL's host.
Failure http_failure(const std::string& url, net::HttpOptions options = {}) {
  // Any answer, even a successful one, is turned into a failure from its status, so this is only
  // for requests expected to fail. The URL must parse, because the result of parse_url is used
  // unchecked.
  auto answer = net::HttpClient(std::move(options)).send_here(net::HttpRequest{.url = url});
  if (!answer) return answer.error();
  return net::http_status_failure(answer->status, net::parse_url(url)->host.value_or(""));
}

TEST(FailureSentences, HttpClientFailuresAndStatuses) {
  const std::uint16_t closed = peers::free_port();
  peers::HttpPeer web;
  web.script("/stall", {.stall = true});
  // The peer stops after 100 of 4096 bytes and does so every time, so a client that asked again
  // would be cut short again.
  web.script("/cut", {.body = std::string(4096, 'x'), .cut_after = 100, .cut_every_time = true});
  web.script("/401", {.status = 401});
  web.script("/503", {.status = 503});
  web.script("/500", {.status = 500});
  net::HttpOptions trusting;
  trusting.extra_ca_file = web.ca_file();
  // Copied after the authority was set, so it differs from `trusting` in its time limit alone.
  // Without that authority the request would fail on the certificate before it could run out of
  // time.
  net::HttpOptions impatient = trusting;
  impatient.total_limit = 300ms;

  const Failure refused = http_failure("http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_EQ(refused.code(), FailureCode::Connect) << refused.detail();
  EXPECT_EQ(refused.protocol_code(), "curl 7");
  // Sent with default options, which don't know the peer's authority: the handshake fails and the
  // scripted 401 is never seen. The same URL with `trusting` does give the 401 below.
  const Failure untrusted = http_failure(web.base_url() + "/401");
  EXPECT_EQ(untrusted.code(), FailureCode::Tls) << untrusted.detail();
  const Failure slow = http_failure(web.base_url() + "/stall", impatient);
  EXPECT_EQ(slow.code(), FailureCode::TimedOut) << slow.detail();
  const Failure cut = http_failure(web.base_url() + "/cut", trusting);
  EXPECT_EQ(cut.code(), FailureCode::Closed) << cut.detail();
  const Failure unauthorized = http_failure(web.base_url() + "/401", trusting);
  EXPECT_EQ(unauthorized.protocol_code(), "HTTP 401");
  // The sign-in service's server, out of reach while a token is renewed.
  const std::string token_url = "http://127.0.0.1:" + std::to_string(closed) + "/token";
  auto token_answer = net::HttpClient().send_here(net::HttpRequest{.url = token_url});
  // ASSERT and not EXPECT, because the next line reads the error, which exists only if the request
  // failed.
  ASSERT_FALSE(token_answer);
  // Passing on the token URL's failure must keep code and host, so the status line names the
  // sign-in service's server and not the account's mail server.
  const Failure sign_in_service = auth::auth_error_text(token_answer.error(), token_url).failure();

  const std::string connect(kCouldNotConnect);
  const std::string refused_sentence = "Couldn't reach 127.0.0.1. Try again later.";
  // Each failure here carries the host of its URL, so no status line shows "imap.example.com". The
  // two refused connections name the host in the sentence and have no brackets after "Work".
  expect_rows({
      {"refused", refused, refused_sentence, "Work: " + refused_sentence},
      {"untrusted certificate", untrusted, connect, "Work (localhost): " + connect},
      {"silent", slow, connect, "Work (localhost): " + connect},
      {"cut short", cut, connect, "Work (localhost): " + connect},
      {"401", unauthorized, std::string(kSignInAgain),
       "Work (localhost): " + std::string(kSignInAgain)},
      {"503", http_failure(web.base_url() + "/503", trusting), std::string(kServerBusy),
       "Work (localhost): " + std::string(kServerBusy)},
      {"500", http_failure(web.base_url() + "/500", trusting), std::string(kSomethingWentWrong),
       "Work (localhost): " + std::string(kSomethingWentWrong)},
      {"sign-in service refused", sign_in_service, refused_sentence, "Work: " + refused_sentence},
  });
}

TEST(FailureSentences, JmapServerOutOfReachIsNamed) {
  const std::uint16_t closed = peers::free_port();
  // Nothing listens on this port, so connecting fails before any TLS or JMAP exchange.
  jmap::JmapSettings settings{"https://127.0.0.1:" + std::to_string(closed), std::nullopt, {}};
  auto connected = net::run_to_end(jmap::connect_jmap(std::move(settings), "token"));
  ASSERT_FALSE(connected);
  const Failure failure = connected.error().failure();
  EXPECT_EQ(failure.code(), FailureCode::Connect) << failure.detail();
  // The account's host is empty here, so the address in the sentence can only come from the
  // failure itself.
  EXPECT_EQ(account_status_text("Fastmail", failure, ""),
            "Fastmail: Couldn't reach 127.0.0.1. Try again later.");
}

// Codes about the database as a whole give kCouldNotReadMail, while a broken constraint gives the
// general sentence. The extended code SQLITE_IOERR_READ must count as its base SQLITE_IOERR, and
// its text would read as a connection failure if words decided.
TEST(FailureSentences, StoreResultCodes) {
  const std::string store(kCouldNotReadMail);
  const auto db = [](int code) { return store::DbError(code, sqlite3_errstr(code)).failure(); };
  expect_rows({
      {"SQLITE_BUSY", db(SQLITE_BUSY), store, "Work (imap.example.com): " + store},
      {"SQLITE_FULL", db(SQLITE_FULL), store, "Work (imap.example.com): " + store},
      {"SQLITE_CORRUPT", db(SQLITE_CORRUPT), store, "Work (imap.example.com): " + store},
      {"SQLITE_IOERR", store::DbError(SQLITE_IOERR_READ, "database connection lost").failure(),
       store, "Work (imap.example.com): " + store},
      {"constraint", db(SQLITE_CONSTRAINT_UNIQUE), std::string(kSomethingWentWrong),
       "Work (imap.example.com): " + std::string(kSomethingWentWrong)},
  });
  // The shortcut for store errors must agree with the rows above, which go through failure() and
  // sentence_for.
  EXPECT_EQ(user_message_for_error(store::DbError(SQLITE_BUSY, "database is locked")), store);
}

}  // namespace
}  // namespace envelark::app

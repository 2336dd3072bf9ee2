// What the user reads for failures made where they happen: a refused connection, a certificate
// for another name, a silent server, a NO with each response code the IMAP client knows, SMTP
// replies, JMAP errors and SQLite's result codes, each to its sentence and to the title bar's
// line for the account.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/io_context.hpp>

#include "app/errors.h"
#include "mail-store/connection.h"
#include "net/http.h"
#include "net/test_support.h"
#include "peers.h"
#include "provider-imap/connection.h"
#include "provider-imap/errors.h"
#include "provider-imap/smtp.h"
#include "provider-jmap/provider.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;
using sync::SyncError;

constexpr std::string_view kMailboxFullSentence =
    "Your mailbox on the server is full. Delete some mail and try again.";

struct Row {
  std::string what;
  Failure failure;
  std::string sentence;
  std::string status;  // for the account "Work" whose own server is "imap.example.com"
};

void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(sentence_for(row.failure), row.sentence) << row.what;
    EXPECT_EQ(account_status_text("Work", row.failure, "imap.example.com"), row.status) << row.what;
  }
}

asio::awaitable<Failure> connect_failing(imap::ServerAddress address,
                                         imap::ConnectOptions options) {
  auto connecting =
      imap::connect_imap(std::move(address), "alice", "secret", true, std::move(options));
  auto connected = co_await std::move(connecting);
  if (connected) co_return Failure(FailureCode::Other, "connected");
  co_return std::move(connected.error()).failure();
}

Failure connect_failure(imap::ServerAddress address, imap::ConnectOptions options = {}) {
  return net::run_to_end(connect_failing(std::move(address), std::move(options)));
}

TEST(FailureSentences, ConnectionsThatFail) {
  const std::uint16_t closed = peers::free_port();
  peers::FakeImap misnamed("S: * OK ready\n", {.tls = true, .dns_name = "wrong.example"});
  imap::ConnectOptions trusting;
  trusting.extra_ca_file = misnamed.ca_file();
  peers::FakeImap silent("HANG\n");
  imap::ConnectOptions impatient;
  impatient.wait_limit = 200ms;
  peers::FakeImap bye("S: * BYE shutting down\n");

  const Failure refused = connect_failure({"127.0.0.1", closed, false, false});
  EXPECT_EQ(refused.code(), FailureCode::Connect) << refused.detail();
  const Failure mismatch = connect_failure({"localhost", misnamed.port(), true, false}, trusting);
  EXPECT_EQ(mismatch.code(), FailureCode::Tls) << mismatch.detail();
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
  const auto no = [](std::string_view code, std::string_view text = "refused") {
    auto judged = imap::map_imap_error("NO", imap::ResponseCode{std::string(code), {}}, text);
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
  for (std::string_view code :
       {"SERVERBUG", "CORRUPTION", "EXPUNGEISSUED", "NONEXISTENT", "PRIVACYREQUIRED",
        "CONTACTADMIN", "NOPERM", "CANNOT", "CLIENTBUG", "ALREADYEXISTS", "TRYCREATE",
        "HASCHILDREN", "BADCHARSET", "UNKNOWN-CTE", "TOOBIG", "ALERT"}) {
    rows.push_back({std::string(code), no(code), wrong, "Work (imap.example.com): " + wrong});
  }
  expect_rows(rows);
  EXPECT_EQ(no("NONEXISTENT").code(), FailureCode::NotFound);
  EXPECT_EQ(no("OVERQUOTA").protocol_code(), "OVERQUOTA");
}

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
  EXPECT_EQ(reply(552, "5.2.2 Mailbox full").protocol_code(), "552 5.2.2");
  // A 5xx is final: the send is given up and its draft kept.
  EXPECT_EQ(imap::smtp_reply_error(552, "5.2.2 Mailbox full").kind(), SyncError::Kind::Refused);
  EXPECT_EQ(imap::smtp_reply_error(452, "4.2.2 Mailbox full").kind(), SyncError::Kind::Other);
}

TEST(FailureSentences, JmapErrors) {
  using jmap::JmapClientFailure;
  const auto method = [](std::string type) {
    return jmap::client_failure_into({JmapClientFailure::Kind::Method, type, std::nullopt, type})
        .failure();
  };
  const auto status = [](int code) {
    return jmap::client_failure_into(
               {JmapClientFailure::Kind::Status, std::to_string(code), code, {}})
        .failure();
  };
  JmapClientFailure unresolved{
      JmapClientFailure::Kind::Transport, "Could not resolve host", std::nullopt, {}};
  unresolved.transport =
      net::HttpFailure{net::HttpFailure::Kind::Connect, "Could not resolve host", 6}
          .failure()
          .code();
  JmapClientFailure unreadable{JmapClientFailure::Kind::Parse, "not JSON", std::nullopt, {}};
  const std::string busy(kServerBusy);
  const std::string connect(kCouldNotConnect);
  const std::string wrong(kSomethingWentWrong);
  const std::string sign_in(kSignInAgain);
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
  EXPECT_EQ(user_message_for_error(store::DbError(SQLITE_BUSY, "database is locked")), store);
}

}  // namespace
}  // namespace envelark::app

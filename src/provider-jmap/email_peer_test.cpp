// Fetching, updates and sends against the scripted JMAP server: what each request carries and
// how each scripted reply comes out, the faults a real server can't be made to show included.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jmap_peer.h"
#include "mail-store/schema.h"
#include "mail-store/test_support.h"
#include "net/base64.h"
#include "net/test_support.h"
#include "provider-jmap/email_apply.h"
#include "provider-jmap/email_convert.h"
#include "provider-jmap/email_fetch.h"
#include "provider-jmap/mail_provider.h"
#include "provider-jmap/masked.h"
#include "provider-jmap/provider.h"

namespace envelark::jmap {
namespace {

// Each test scripts the peer's replies, connects a real client to it, runs one task to its end and
// then reads back what the peer recorded. A test may script again while a connection is open: the
// new replies serve that same connection. The record spans connections, so a test that connects
// twice counts the requests of both.
class JmapMailPeer : public ::testing::Test {
 protected:
  void script(const std::string& session, const std::string& api, const std::string& more = "") {
    // The parts are pasted in as raw JSON, so `more` has to bring its own leading comma, as in
    // `,"blobs":{...}`; left empty, the object simply closes after "api".
    peer_.script(R"({"session":)" + session + R"(,"api":)" + api + more + "}");
  }
  JmapProvider connect() {
    JmapSettings settings{peer_.base_url(), std::nullopt, {}};
    // The peer's own CA file has to be in the settings before they are moved into the connect, as
    // does any other client limit a test wants to change.
    settings.client.extra_ca_file = peer_.ca_file();
    auto connected = net::run_to_end(connect_jmap(std::move(settings), "good"));
    EXPECT_TRUE(connected) << connected.error().display_text();
    return std::move(*connected);
  }
  // The bodies of the API requests, in order.
  std::vector<std::string> api_bodies() {
    // The peer records one JSON object per line. Session fetches, uploads and downloads have other
    // paths and are skipped, so the counts the tests compare are API requests alone. A request
    // body is a string inside its entry, so its own nesting doesn't count against the depth of 16.
    std::vector<std::string> bodies;
    for (const std::string& line : peer_.requests()) {
      auto entry = core::json::parse(line, 16);
      if (!entry) continue;
      const auto* path = core::json::find(*entry, "path").value;
      const auto* body = core::json::find(*entry, "body").value;
      if (path && path->string() && *path->string() == "/jmap/api" && body && body->string())
        bodies.push_back(*body->string());
    }
    return bodies;
  }
  std::string last_content_type() {
    // A later upload overwrites an earlier one. The result is empty both when nothing was uploaded
    // and when the last upload carried no text content type, so a test should compare it with a
    // full type.
    std::string found;
    for (const std::string& line : peer_.requests()) {
      auto entry = core::json::parse(line, 16);
      const auto* path = entry ? core::json::find(*entry, "path").value : nullptr;
      // Matched by prefix, as the upload path goes on after this part, while the API path above is
      // compared whole.
      if (path && path->string() && path->string()->starts_with("/jmap/upload/")) {
        const auto* type = core::json::find(*entry, "content_type").value;
        found = type && type->string() ? *type->string() : "";
      }
    }
    return found;
  }
  static void expect_failure(const provider::SyncResult<void>& result, FailureCode kind,
                             const std::string& text) {
    // The assertion leaves only this helper, before the error of a successful result would be
    // read; the calling test goes on with its next step.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), kind);
    EXPECT_EQ(result.error().text(), text);
  }

  // Holds the mail store and the files to attach.
  store::testing::TempDir dir_;
  peers::JmapPeer peer_;
};

// Ids count from zero, so numbered_ids(201) runs from "E0" to "E200", and "E200" is the one id
// that doesn't fit a batch of 200.
std::vector<std::string> numbered_ids(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back("E" + std::to_string(i));
  return ids;
}

TEST_F(JmapMailPeer, FetchingIsAllOrNothingInBatchesOf200) {
  // The replies are used up in order, two for each fetch of 201 ids: the first fetch takes the
  // list with E0 and the empty list, the second takes the list with E1 and the 401.
  script(peers::JmapPeer::default_session(),
         R"({"Email/get":[{"args":{"list":[{"id":"E0","subject":"Hi"}]}},{"args":{"list":[]}},
                          {"args":{"list":[{"id":"E1"}]}},{"http":{"status":401,"body":"{}"}}]})");
  JmapProvider connection = connect();
  auto first = net::run_to_end(fetch_messages(connection, numbered_ids(201)));
  ASSERT_TRUE(first) << first.error().text();
  // Only E0 was answered out of 201 ids asked for: an id the server leaves out of its list is
  // missing from the result and doesn't fail the fetch.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].message.subject, "Hi");
  const auto bodies = api_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The batch border: E199 is the 200th id and closes the first request, E200 opens the second.
  // The quotes inside the searched text make it match a whole id.
  EXPECT_NE(bodies[0].find("\"E199\""), std::string::npos);
  EXPECT_EQ(bodies[0].find("\"E200\""), std::string::npos);
  EXPECT_NE(bodies[1].find("\"E200\""), std::string::npos);
  // A 401 on the second batch: nothing of the first comes back.
  auto second = net::run_to_end(fetch_messages(connection, numbered_ids(201)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), FailureCode::SignInNeeded);
  // A reply without its list is no empty result.
  script(peers::JmapPeer::default_session(), R"({"Email/get":[{"args":{"notFound":[]}}]})");
  auto unusable = net::run_to_end(fetch_messages(connection, {"E0"}));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().code(), FailureCode::Unreadable);
}

// A batch's Email/get may answer with more than any other method call, as far as its body values
// allow; one that runs on is still cut, at the limit for its ids.
TEST_F(JmapMailPeer, AnEmailGetAnswerMayBeAsLargeAsItsBodiesAllow) {
  // Two bodies of 100 KiB in each of 100 messages come to 20,480,000 bytes of body text, all
  // within one batch.
  const std::string body(100 * 1024, 'x');
  std::string list;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) list += ",";
    list += R"({"id":"E)" + std::to_string(i) +
            R"(","textBody":[{"partId":"1","type":"text/plain"}],)" +
            R"("htmlBody":[{"partId":"2","type":"text/html"}],"bodyValues":{"1":{"value":")" +
            body + R"("},"2":{"value":")" + body + R"("}}})";
  }
  // Guards the test itself: with a list no larger than the general limit for one method's answer,
  // the fetch below would pass without the wider limit ever being needed.
  ASSERT_GT(list.size(), kMaxMethodAnswer);
  script(peers::JmapPeer::default_session(), R"({"Email/get":[{"args":{"list":[)" + list + "]}}]}");
  JmapProvider connection = connect();
  auto whole = net::run_to_end(fetch_messages(connection, numbered_ids(100)));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->size(), 100u);

  // This answer never ends by itself, so the fetch can only end through the client's own limit.
  // One id is asked for, hence the limit for 1 in the expected text.
  script(peers::JmapPeer::default_session(), R"({"Email/get":[{"endless":true}]})");
  auto endless = net::run_to_end(fetch_messages(connection, {"E0"}));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), "Transport error: the answer is larger than " +
                                        std::to_string(email_get_answer_limit(1)) + " bytes");
}

// A blob comes to its taker piece by piece as it arrives, never gathered on the way; a taker may
// stop it; one that runs on past the client's blob limit is cut there. Those who need the whole
// part get it gathered.
TEST_F(JmapMailPeer, ABlobComesInPiecesAndIsCutAtTheBlobLimit) {
  // Running numbers rather than one repeated character, so a piece that is lost, doubled or out of
  // order shows when the bytes are compared. A little over 3 MiB is enough for several pieces and
  // stays below the 8 MiB limit set further down.
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i) bytes += std::to_string(i) + ",";
  script(
      peers::JmapPeer::default_session(), "{}",
      R"(,"blobs":{"B1":{"base64":")" + net::base64_encode(bytes) + R"("},"B2":{"endless":true}})");
  // The settings are built here and not through connect(), because the blob limit has to be in
  // place before the client is made.
  JmapSettings settings{peer_.base_url(), std::nullopt, {}};
  settings.client.extra_ca_file = peer_.ca_file();
  settings.client.blob_limit = 8 * 1024 * 1024;
  auto connected = net::run_to_end(connect_jmap(std::move(settings), "good"));
  ASSERT_TRUE(connected);
  JmapProvider& connection = *connected;

  std::string taken;
  std::size_t pieces = 0;
  // The taker answers true to go on and false to stop; a finished download returns the number of
  // bytes it handed over.
  auto downloaded = net::run_to_end(download_part(connection, "B1", [&](std::string_view piece) {
    ++pieces;
    taken += piece;
    return true;
  }));
  ASSERT_TRUE(downloaded) << downloaded.error().text();
  EXPECT_EQ(*downloaded, bytes.size());
  EXPECT_EQ(taken, bytes);
  EXPECT_GT(pieces, 1u);

  std::size_t offered = 0;
  // After the first false the taker isn't called again, and the download ends as a failure, so a
  // caller can't mistake a part it stopped for a whole one.
  auto stopped = net::run_to_end(download_part(connection, "B1", [&](std::string_view) {
    ++offered;
    return false;
  }));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), FailureCode::Unreadable);
  EXPECT_EQ(offered, 1u);

  std::uint64_t counted = 0;
  auto cut = net::run_to_end(download_part(connection, "B2", [&](std::string_view piece) {
    counted += piece.size();
    return true;
  }));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "Transport error: the download is larger than 8388608 bytes");
  // The limit holds for what the taker sees as well: 8 * 1024 * 1024 is the 8388608 of the error
  // text, and no byte beyond it is handed over before the cut.
  EXPECT_LE(counted, 8u * 1024 * 1024);

  // Without a taker, the same call returns the gathered bytes.
  EXPECT_EQ(net::run_to_end(download_part(connection, "B1")), bytes);
}

// The account knows mailboxes from its last listing. E1 lies in MB2, which only the second listing
// names, so the same Email/get answer fails at first and succeeds once the folders are listed
// again. The one scripted Email/get reply serves both fetches.
TEST_F(JmapMailPeer, AMessageInAMailboxListedSinceFailsTheFetchUntilTheNextListing) {
  script(peers::JmapPeer::default_session(),
         R"({"Mailbox/get":[{"args":{"list":[{"id":"MB1","name":"Inbox","role":"inbox"}]}},
                            {"args":{"list":[{"id":"MB1","name":"Inbox","role":"inbox"},
                                              {"id":"MB2","name":"New","role":null}]}}],
             "Email/get":[{"args":{"list":[{"id":"E1","mailboxIds":{"MB2":true}}]}}]})");
  JmapMailAccount account = jmap_mail_account(connect(), 1, {});
  ASSERT_TRUE(net::run_to_end(account.provider->list_remote_folders()));
  auto early = net::run_to_end(account.provider->fetch_messages({"E1"}));
  ASSERT_FALSE(early);
  // The fetch fails as a whole; handing the message over without its mailbox would lose where it
  // belongs.
  EXPECT_EQ(early.error().code(), FailureCode::Other);
  ASSERT_TRUE(net::run_to_end(account.provider->list_remote_folders()));
  auto later = net::run_to_end(account.provider->fetch_messages({"E1"}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 1u);
}

TEST_F(JmapMailPeer, AFirstSyncGoesOnAfterARestartWhenTheMessageItStoppedAfterIsGone) {
  // The first connection lists a page of the first sync and a look at the newest messages (the
  // server caps that one, so it is asked again); the program then stops. Meanwhile e3, where the
  // walk stopped, and e2 are deleted.
  script(peers::JmapPeer::default_session(),
         R"({"Email/query":[{"args":{"ids":["e1","e2","e3"]}},{"args":{"ids":["n1"]}},
                            {"args":{"ids":["n1"]}},{"error":{"type":"anchorNotFound"}},
                            {"args":{"ids":["e4","e5","e6"]}}],
             "Email/get":[{"args":{"list":[{"id":"e1"}],"notFound":["e2"]}}]})");
  // One store for both accounts below: what the first one writes through the writer is all that
  // the second can know of it, as after a real restart.
  store::Connection db = std::move(store::open_store(dir_ / "mail.db").writer);
  // Runs the work at once on the open connection, so whatever an account hands over is stored
  // before the call returns. It holds `db` by reference, so `db` has to outlive the accounts that
  // use the writer.
  store::StoreWriter writer = [&db](const std::function<void(store::Connection&)>& work) {
    work(db);
  };
  {
    // The block ends this account before the second one connects, which stands for the program
    // stopping.
    JmapMailAccount first = jmap_mail_account(connect(), 1, writer);
    ASSERT_TRUE(net::run_to_end(first.provider->list_message_refs(std::nullopt, 3)));
    // A look at the newest messages also starts without an anchor. It must not replace what was
    // recorded of the walk: the ids asked for later are e1 and e2, not n1.
    ASSERT_TRUE(net::run_to_end(first.provider->list_message_refs(std::nullopt, 50)));
  }
  // A new connection of the restarted program goes on after e3: the nearest id listed before it
  // that the server still has is e1, and the walk goes on from there.
  JmapMailAccount again = jmap_mail_account(connect(), 1, writer);
  // Three requests lie behind this one call: the query after e3 fails with anchorNotFound, an
  // Email/get for e1 and e2 finds only e1, and the query after e1 brings e4 to e6.
  EXPECT_EQ(net::run_to_end(again.provider->list_message_refs(std::string("e3"), 3)),
            (std::vector<std::string>{"e4", "e5", "e6"}));
  const std::vector<std::string> bodies = api_bodies();
  // Three queries from the first connection (the page, the look at the newest and its repeat) and
  // three from the second, so the Email/get is at index 4 and the last query at index 5.
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_NE(bodies[4].find(R"("ids":["e1","e2"])"), std::string::npos) << bodies[4];
  EXPECT_NE(bodies[5].find(R"("anchor":"e1")"), std::string::npos) << bodies[5];
}

TEST_F(JmapMailPeer, UpdatesCarryOnePatchPerMessage) {
  script(peers::JmapPeer::default_session(),
         R"({"Email/set":[{"args":{"updated":{"E1":null}}},
                          {"args":{"notUpdated":{"E1":{"type":"notFound"},"E2":{"type":"forbidden"}}}},
                          {"error":{"type":"stateMismatch"}}]})");
  JmapProvider connection = connect();
  // E2 is given twice and out of order, and the request below names each id once, E1 first. The
  // reply reports only E1 as updated, yet the operation succeeds: an id missing from "updated" is
  // not taken for a failure.
  EXPECT_TRUE(net::run_to_end(apply_jmap_op(connection, store::SetRead{{"E2", "E1", "E2"}, true})));
  EXPECT_NE(api_bodies().back().find(
                R"("update":{"E1":{"keywords/$seen":true},"E2":{"keywords/$seen":true}})"),
            std::string::npos)
      << api_bodies().back();
  // The reply refuses two ids in different ways. E1's notFound is passed over, as a message that
  // is gone has nothing left to change, so the forbidden of E2 decides the outcome.
  expect_failure(net::run_to_end(apply_jmap_op(connection, store::Move{{"E1"}, {"MB1"}, {"MB2"}})),
                 FailureCode::Refused, "forbidden");
  EXPECT_NE(api_bodies().back().find(R"({"mailboxIds/MB1":null,"mailboxIds/MB2":true})"),
            std::string::npos);
  // An error for the whole method is no refusal of a message: it comes out as Other, with the
  // error's type as its text.
  expect_failure(net::run_to_end(apply_jmap_op(connection, store::SetFlagged{{"E1"}, false})),
                 FailureCode::Other, "stateMismatch");
  EXPECT_NE(api_bodies().back().find(R"("keywords/$flagged":null)"), std::string::npos);
}

// Adds the mail to send and the replies that a send needs, so each test changes only the step it
// is about.
class JmapSendPeer : public JmapMailPeer {
 protected:
  store::OutgoingMail mail() {
    store::OutgoingMail m;
    // Stored without angle brackets; the queries for an earlier try add them.
    m.message_id = "abc@example.org";
    m.from = {"Me", "me@example.org"};
    m.to = {{std::nullopt, "to@x.org"}};
    // The name is there to be searched for: neither it nor a "bcc" member may turn up in the
    // request that creates the message.
    m.bcc = {{"Hidden", "hidden@y.org"}};
    m.subject = "Hello";
    m.text = "Hi";
    m.drafts = "MBd";
    m.sent = "MBs";
    return m;
  }
  // Replies for a send: the earlier-try queries, the identities, the create and the submission.
  std::string api(const std::string& earlier_sent, const std::string& submission,
                  const std::string& identities = R"([{"id":"I1","email":"me@example.org"}])") {
    // Both earlier-try queries are Email/query calls of one request, so the "#0" and "#1" in the
    // keys give each call its own reply. The arguments are raw JSON: `earlier_sent` and
    // `identities` are arrays, `submission` is a whole reply. The draft query answers with Dold
    // and the create succeeds whatever the arguments are.
    return R"({"Email/query#0":[{"args":{"ids":)" + earlier_sent +
           R"(}}],"Email/query#1":[{"args":{"ids":["Dold"]}}],"Identity/get":[{"args":{"list":)" +
           identities + R"(}}],"Email/set":[{"args":{"created":{"draft":{"id":"E9"}}}}],)" +
           R"("EmailSubmission/set":[)" + submission + "]}";
  }
  // "send" is the key under which the request creates its submission; a reply under another key
  // would not count as a confirmation.
  static constexpr const char* kSubmitted = R"({"args":{"created":{"send":{"id":"S1"}}}})";
};

TEST_F(JmapSendPeer, ASendClearsLeftoverDraftsAndKeepsBccInTheEnvelopeOnly) {
  script(peers::JmapPeer::default_session(), api("[]", kSubmitted));
  JmapProvider connection = connect();
  store::OutgoingMail m = mail();
  const std::string file = (dir_ / "notes.txt").string();
  std::ofstream(file) << "notes";
  // There is no semicolon to cut at, so all of the text after the slash has to pass as a subtype.
  // The line break, colon, spaces and "@" in it are not token characters, and the type falls back
  // to the general one.
  m.attachments = {{"notes.txt", "text/plain\r\nBcc: evil@x.org", file}};
  auto sent = net::run_to_end(send_via_jmap(connection, m));
  ASSERT_TRUE(sent) << sent.error().text();
  // The type of a stored file can't smuggle a header into the upload.
  EXPECT_EQ(last_content_type(), "application/octet-stream");
  const auto bodies = api_bodies();
  // The earlier-try queries, the identities, and the create with its submission. The attachment's
  // upload goes to another path and isn't counted.
  ASSERT_EQ(bodies.size(), 3u);
  // The draft an earlier try left is no sent copy: it is cleared away, and the send goes on.
  EXPECT_NE(bodies[0].find(R"("notKeyword":"$draft")"), std::string::npos);
  const std::string& create = bodies[2];
  EXPECT_NE(create.find(R"("destroy":["Dold"])"), std::string::npos) << create;
  // G0 is the blob id the peer answers with when no "upload" is scripted, so the created message
  // names what the upload returned.
  EXPECT_NE(create.find(R"("blobId":"G0")"), std::string::npos);
  EXPECT_EQ(create.find("\"bcc\""), std::string::npos);
  EXPECT_EQ(create.find("Hidden"), std::string::npos);
  EXPECT_NE(create.find(R"("rcptTo":[{"email":"to@x.org","parameters":null},)"
                        R"({"email":"hidden@y.org","parameters":null}])"),
            std::string::npos)
      << create;
}

TEST_F(JmapSendPeer, OnlyAConfirmedSubmissionOrASentCopyIsDone) {
  // A sent copy from an earlier try: done with only the query.
  script(peers::JmapPeer::default_session(), api(R"(["Esent"])", kSubmitted));
  JmapProvider connection = connect();
  EXPECT_TRUE(net::run_to_end(send_via_jmap(connection, mail())));
  // The peer also reports the draft Dold, but it stays where it is: clearing drafts travels with
  // the create request, which is not made here.
  EXPECT_EQ(api_bodies().size(), 1u);

  // The message was created, but the reply names the submission neither as created nor as refused.
  // That must not count as sent.
  script(peers::JmapPeer::default_session(), api("[]", R"({"args":{}})"));
  expect_failure(net::run_to_end(send_via_jmap(connection, mail())), FailureCode::Unreadable,
                 "the server didn't confirm that the message was sent");
  script(peers::JmapPeer::default_session(), api("[]", R"({"error":{"type":"serverFail"}})"));
  expect_failure(net::run_to_end(send_via_jmap(connection, mail())), FailureCode::Other,
                 "serverFail");
  // The set error has both a type and a description; the description is the text the user gets.
  script(peers::JmapPeer::default_session(),
         api("[]",
             R"({"args":{"notCreated":{"send":{"type":"forbiddenToSend","description":"No."}}}})"));
  expect_failure(net::run_to_end(send_via_jmap(connection, mail())), FailureCode::Refused, "No.");
  // With no identity to match, the send is refused before anything is created.
  script(peers::JmapPeer::default_session(), api("[]", kSubmitted, "[]"));
  expect_failure(net::run_to_end(send_via_jmap(connection, mail())), FailureCode::Refused,
                 "me@example.org can't send from this account");
}

// Each answer an upload can get, as the send that makes it comes out: a failed upload creates
// no message, and only a 2xx answer naming a text "blobId" lets the send go on.
TEST_F(JmapSendPeer, EachUploadAnswerGivesItsOutcome) {
  // One scripted upload answer and its outcome. No `kind` means the send succeeds; an empty `text`
  // is compared as it stands, unless `others` has an entry under the same name.
  struct Case {
    const char* name;
    std::string upload;  // the script's "upload" member
    std::optional<FailureCode> kind;
    std::string text;
  };
  const Case cases[] = {
      {"no answer", R"({"drop":true})", FailureCode::Closed, ""},
      {"401", R"({"status":401,"body":"{}"})", FailureCode::SignInNeeded, ""},
      {"413", R"({"status":413,"body":"too big"})", FailureCode::Other,
       "uploading notes.txt failed: 413 Content Too Large"},
      {"a code without a phrase", R"({"status":599,"body":""})", FailureCode::Other,
       "uploading notes.txt failed: 599 <unknown status code>"},
      {"a body cut short", R"({"status":201,"body":"{\"blobId\"","cut":true})", FailureCode::Closed,
       ""},
      {"not JSON", R"({"status":201,"body":"<html>"})", FailureCode::Unreadable, ""},
      {"no blobId", R"({"status":201,"body":"{\"size\":5}"})", FailureCode::Unreadable,
       "the server didn't say where the file went"},
      {"a blobId that isn't a text", R"({"status":200,"body":"{\"blobId\":5}"})",
       FailureCode::Unreadable, "the server didn't say where the file went"},
      {"an empty blobId", R"({"status":200,"body":"{\"blobId\":\"\"}"})", FailureCode::Unreadable,
       "the server didn't say where the file went"},
      {"a blobId", R"({"status":201,"body":"{\"blobId\":\"Gup\"}"})", std::nullopt, ""},
  };
  // The texts that come from elsewhere, as the HTTP client and the JSON reader give them.
  const std::map<std::string, std::string> others = {
      {"no answer", "Empty reply from server"},
      {"a body cut short", "transfer closed with 100 bytes remaining to read"},
      {"not JSON", core::json::parse("<html>", 64).error().message},
  };
  store::OutgoingMail m = mail();
  const std::string file = (dir_ / "notes.txt").string();
  std::ofstream(file) << "notes";
  m.attachments = {{"notes.txt", "text/plain", file}};
  // The session has to be scripted before the connect. The loop then scripts again for each case
  // over this one connection.
  script(peers::JmapPeer::default_session(), api("[]", kSubmitted));
  JmapProvider connection = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(peers::JmapPeer::default_session(), api("[]", kSubmitted), ",\"upload\":" + c.upload);
    // Counted afresh in each case, so requests of earlier cases don't matter and only the growth
    // is compared.
    const std::size_t before = api_bodies().size();
    auto sent = net::run_to_end(send_via_jmap(connection, m));
    const std::vector<std::string> bodies = api_bodies();
    if (!c.kind) {
      ASSERT_TRUE(sent) << sent.error().text();
      // One request more than a failed upload leaves behind: the create with its submission.
      ASSERT_EQ(bodies.size(), before + 3);
      EXPECT_NE(bodies.back().find(R"("blobId":"Gup")"), std::string::npos) << bodies.back();
      continue;
    }
    const auto other = others.find(c.name);
    expect_failure(sent, *c.kind, other != others.end() ? other->second : c.text);
    // The earlier-try look and the identities only: no message is made.
    EXPECT_EQ(bodies.size(), before + 2);
  }
}

TEST_F(JmapSendPeer, AMaskedFromSendsWithTheFirstIdentity) {
  std::string session = peers::JmapPeer::default_session();
  const std::string mail_capability = R"("urn:ietf:params:jmap:mail":{})";
  // Adds the masked-address capability beside the mail one, so the session offers both. The
  // default session has to contain exactly this text, since replacing at a position that wasn't
  // found throws.
  session.replace(session.find(mail_capability), mail_capability.size(),
                  mail_capability + ",\"" + std::string(kMaskedCapability) + "\":{}");
  script(session, api("[]", kSubmitted, R"([{"id":"I1","email":"me@example.org"}])"),
         R"(,"masked":[{"id":"m1","email":"shop@masked.example","state":"enabled"},
                       {"id":"m2","email":"off@masked.example","state":"disabled"}])");
  JmapProvider connection = connect();
  store::OutgoingMail m = mail();
  m.from = {std::nullopt, "Shop@masked.example"};
  EXPECT_TRUE(net::run_to_end(send_via_jmap(connection, m)));
  EXPECT_NE(api_bodies().back().find(R"("identityId":"I1")"), std::string::npos);
  // A disabled address gives no right to send, and no identity matches it either, so the refusal
  // is the same as for an unknown address.
  m.from = {std::nullopt, "off@masked.example"};
  expect_failure(net::run_to_end(send_via_jmap(connection, m)), FailureCode::Refused,
                 "off@masked.example can't send from this account");
}

}  // namespace
}  // namespace envelark::jmap

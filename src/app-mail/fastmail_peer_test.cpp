// The commands that ask a Fastmail account's server themselves, over JMAP: a message's source,
// an attachment saved or served to the page, and the Snoozed mailbox. Against the scripted JMAP
// server for the answers a server may give, and against Cyrus, with the account's sync task
// running, for the whole way from the server's mail to the user's Downloads and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "app-mail/actions.h"
#include "app-mail/message_files.h"
#include "app-remote/content_schemes.h"
#include "app/test_accounts.h"
#include "cyrus_peer.h"
#include "jmap_peer.h"
#include "mail-auth/client.h"
#include "mail-auth/test_support.h"
#include "mail-store/accounts.h"
#include "mail-store/ingest.h"
#include "mail-store/test_support.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "net/base64.h"
#include "net/test_support.h"
#include "provider-jmap/json_read.h"
#include "provider-jmap/mailboxes.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The INSERT in add_fastmail_account writes this id as a literal 1, so the two must change
// together.
constexpr std::int64_t kAccount = 1;
constexpr const char* kUser = "dave@example.org";  // on Cyrus
// The 0xFF byte is no valid UTF-8. It tells the two ways out apart: the text shown must replace
// it, while a saved file must keep it.
const std::string kSource =
    "From: Erin <erin@example.net>\r\nSubject: Plans\r\n\r\nsee \xff the plan\r\n";
// The length is given because a NUL inside would end a plain C string. The 20 bytes are nine up to
// the line feed, the NUL, two bytes above ASCII, the seven of " binary" and the literal's own
// closing NUL.
const std::string kPdf = std::string("%PDF-1.4\n\0\xff\xfe binary", 20) + "\n%%EOF\n";

// Whole seconds, the unit the snooze command's "until" is compared in by these tests.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Account 1, of the Fastmail service, whose JMAP server is the test's.
void add_fastmail_account(AppState& state, const std::string& url, const std::string& ca_file,
                          std::shared_ptr<auth::AuthClient> auth, const std::string& address) {
  // The scripted tests pass a null auth client and publish a ready credential instead. The Cyrus
  // tests pass a real one, which their sync task is started with.
  state.sync->fastmail = auth::ServicePreset{url, std::move(auth)};
  jmap::JmapClientOptions options;
  // The test servers' certificates come from an authority of their own, which the client has to be
  // told of before it can connect over TLS.
  options.extra_ca_file = ca_file;
  state.sync->jmap_client = std::make_shared<jmap::JmapClientOptions>(options);
  // Held until the function returns. The FastmailScripted constructor takes the writer for itself
  // only after this call.
  auto writer = state.writer->lock();
  writer
      ->prepare(
          "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
          "(1, 'L', ?1, 'fastmail', 'g', 1, 1)")
      .bind(1, address)
      .run();
}

// A Fastmail account whose service is the scripted server, its credential published as the
// account's sync task would, and one stored message with two attachments, in two
// conversations' worth of inbox mail.
class FastmailScripted : public testing::AccountsTest {
 protected:
  FastmailScripted() {
    // The account row has to be there first, as the folder and the messages stored below belong to
    // it.
    add_fastmail_account(*state_, peer_.base_url(), peer_.ca_file(), nullptr, "alice@example.org");
    // The scripted server takes the token "good".
    state_->sync->account_credentials.lock()->insert_or_assign(
        kAccount, std::make_shared<sync::PasswordCredential>("good"));
    auto writer = state_->writer->lock();
    inbox_ = store::upsert_folder(*writer, kAccount, "M1", store::Role::Inbox, "Inbox");
    store::NewMessage first = store::testing::plain_message(kAccount, "E1", "T1", 100, inbox_);
    // B2 and B3 are the blob ids under which script() later lists the bytes or the failure for
    // each attachment.
    first.attachments = {{"plan.pdf", "application/pdf", kPdf.size(), "B2", std::nullopt},
                         {"empty.bin", "application/octet-stream", 1, "B3", std::nullopt}};
    // A thread of its own, T2, makes this a second conversation, so that two snoozes can run at
    // once without touching the same mail.
    store::NewMessage second = store::testing::plain_message(kAccount, "E2", "T2", 200, inbox_);
    store::store_message(*writer, std::vector{first, second});
  }
  // The row id the commands take, looked up by file name. The name goes into the SQL as it is, so
  // it must hold no quote and belong to one row.
  std::int64_t attachment(const std::string& name) {
    return count("SELECT id FROM attachments WHERE name = '" + name + "'");
  }
  // The commands take the local row id, while the scripted replies go by the server's id, so the
  // tests translate here.
  std::int64_t message(const std::string& remote_id) {
    return count("SELECT id FROM messages WHERE remote_id = '" + remote_id + "'");
  }
  // The snooze command is given a conversation's id, not a message's.
  std::int64_t conversation(const std::string& remote_id) {
    return count("SELECT conversation_id FROM messages WHERE remote_id = '" + remote_id + "'");
  }
  // Sets the server's answers. Both arguments are the inside of a JSON object without its braces,
  // so "" leaves that object empty, and several blob() results are joined with commas. The tests
  // call it again to change the answers between cases.
  void script(const std::string& api, const std::string& blobs) {
    peer_.script(R"({"session":)" + peers::JmapPeer::default_session() + R"(,"api":{)" + api +
                 R"(},"blobs":{)" + blobs + "}}");
  }
  // One member of the blobs object. The bytes travel as base64 because JSON can't carry the NUL
  // and 0xFF of kPdf as they are. For example, blob("B1", "", 401) gives
  // "B1":{"status":401,"base64":""}.
  static std::string blob(const std::string& id, const std::string& bytes, int status = 200) {
    return "\"" + id + R"(":{"status":)" + std::to_string(status) + R"(,"base64":")" +
           net::base64_encode(bytes) + "\"}";
  }
  // Counts the recorded requests whose path begins with `path`: the pattern has no closing quote,
  // so whatever follows the blob id in a download's path doesn't matter. Both spellings of the
  // JSON, with and without a space after the colon, are accepted, and a request that matches adds
  // one.
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const std::string& request : peer_.requests())
      n += request.find(R"("path": ")" + path) != std::string::npos ||
           request.find(R"("path":")" + path) != std::string::npos;
    return n;
  }

  peers::JmapPeer peer_;
  std::int64_t inbox_ = 0;
};

// Follows raw_message from the local row to the server's id E1, from there through Email/get to
// the blob id B1, and on to the blob's bytes. The table at the end then breaks that path at each
// step.
TEST_F(FastmailScripted, TheSourceIsTheBlobTheServerNamesForTheMessage) {
  const std::string found = R"("Email/get":[{"args":{"list":[{"id":"E1","blobId":"B1"}]}}])";
  script(found, blob("B1", kSource));
  const std::string id = std::to_string(message("E1"));
  const Json shown = parse_json(ok("raw_message", R"({"id":)" + id + "}"));
  EXPECT_EQ(*core::json::find(shown, "text").value->string(),
            "From: Erin <erin@example.net>\r\nSubject: Plans\r\n\r\nsee \xEF\xBF\xBD the plan\r\n");
  // The size is that of the bytes fetched. The shown text is two bytes longer, as the single 0xFF
  // became the three bytes of U+FFFD.
  EXPECT_EQ(json_to_i64(*core::json::find(shown, "size").value),
            static_cast<std::int64_t>(kSource.size()));
  // One Email/get of the message's blob id alone.
  const std::vector<std::string> requests = peer_.requests();
  const auto asked = std::find_if(requests.begin(), requests.end(), [](const std::string& r) {
    return r.find("Email/get") != std::string::npos;
  });
  // Stops the test here when there was no such request, since reading through the end iterator
  // below would be undefined.
  ASSERT_NE(asked, requests.end());
  // The quotes are matched with backslashes because the recorded request holds its JSON body as a
  // string inside JSON. The bracket right after blobId shows that no further property was asked
  // for.
  EXPECT_NE(asked->find(R"(\"ids\":[\"E1\"],\"properties\":[\"blobId\"])"), std::string::npos)
      << *asked;

  // Saved whole, under the subject.
  const testing::OwnHome home(dir_.path() / "home");
  const std::string saved = ok("save_raw_message", R"({"id":)" + id + "}");
  // The command answers a JSON string, so the first and last characters are its quotes. Cutting
  // them off is enough as long as the name needs no escapes. The compare with kSource shows that
  // the file kept the 0xFF.
  EXPECT_EQ(home.downloaded(saved.substr(1, saved.size() - 2)), kSource);

  // The first five replies each lack a usable blob id in another way: an empty list, notFound, no
  // blobId, a number for it, and an entry that is no object. All must read as mail that is gone.
  // The next two name the blob but fail its download with 401 and 503, and the last fails the
  // Email/get call itself.
  const struct {
    const char* reply;
    std::string blobs;
    const char* sentence;
  } cases[] = {
      {R"({"args":{"list":[]}})", "", "That email isn't on the server any more."},
      {R"({"args":{"notFound":["E1"]}})", "", "That email isn't on the server any more."},
      {R"({"args":{"list":[{"id":"E1"}]}})", "", "That email isn't on the server any more."},
      {R"({"args":{"list":[{"id":"E1","blobId":7}]}})", "",
       "That email isn't on the server any more."},
      {R"({"args":{"list":[7]}})", "", "That email isn't on the server any more."},
      {R"({"args":{"list":[{"id":"E1","blobId":"B1"}]}})", blob("B1", "", 401),
       "This account needs you to sign in again."},
      {R"({"args":{"list":[{"id":"E1","blobId":"B1"}]}})", blob("B1", "", 503),
       "The mail server is busy. Try again later."},
      {R"({"error":{"type":"serverFail"}})", "", "Something went wrong. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case replaces the whole script, so a blob from an earlier case can't answer for a later
    // one.
    script(std::string(R"("Email/get":[)") + c.reply + "]", c.blobs);
    EXPECT_EQ(failure("raw_message", R"({"id":)" + id + "}"), c.sentence);
  }
}

TEST_F(FastmailScripted, AnAttachmentIsItsBlobSavedOrServedToThePage) {
  // B2 can be fetched, while B3 answers 401, which must reach the user as the need to sign in
  // again.
  script("", blob("B2", kPdf) + "," + blob("B3", "", 401));
  const testing::OwnHome home(dir_.path() / "home");
  const std::string pdf = std::to_string(attachment("plan.pdf"));
  EXPECT_EQ(ok("save_attachment", R"({"id":)" + pdf + "}"), R"("plan.pdf")");
  EXPECT_EQ(home.downloaded("plan.pdf"), kPdf);
  EXPECT_EQ(requests_to("/jmap/download/A1/B2/"), 1u);

  // The page's part scheme goes the same way, and keeps what it fetched.
  place_part_downloader(app_, app_.states().find<AppState>());
  // Found only after place_part_downloader has put it among the app's states. Both rounds share
  // this one object, which is what lets the second use what the first fetched.
  auto parts = app_.states().find<PartDownloader>();
  for (int round = 0; round < 2; ++round) {
    const platform::SchemeResponse served = net::run_to_end(
        mail_part_response(app_.states().find<AppState>(), parts, attachment("plan.pdf")));
    // The content type is that of the attachment's row, as the scripted blob gives none.
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "application/pdf");
  }
  // Two requests in all: one by save_attachment above and one by the first round. The second round
  // added none, so it was answered from what had been kept.
  EXPECT_EQ(requests_to("/jmap/download/A1/B2/"), 2u);

  EXPECT_EQ(failure("save_attachment", R"({"id":)" + std::to_string(attachment("empty.bin")) + "}"),
            "This account needs you to sign in again.");
  // A row that names no part never reaches the server.
  execute("UPDATE attachments SET blob_ref = '' WHERE name = 'empty.bin'");
  // Counts requests of every kind, so that neither a download nor a JMAP call can slip by unseen.
  const std::size_t before = peer_.requests().size();
  EXPECT_EQ(failure("save_attachment", R"({"id":)" + std::to_string(attachment("empty.bin")) + "}"),
            "Couldn't read your mail. Try restarting Envelark.");
  EXPECT_EQ(peer_.requests().size(), before);
}

// A source or an attachment goes where it is wanted as it comes: a source larger than is shown
// is counted, not kept, and saved whole; a download cut short at the blob limit leaves no file
// behind, and the save before it stays the one to take back.
TEST_F(FastmailScripted, ADownloadGoesToItsFileAsItComesAndOneCutShortLeavesNoFile) {
  // Each added line holds the length reached so far, so the content differs from place to place
  // and a chunk lost, repeated or moved on its way to the file would fail the compare.
  std::string large = kSource;
  while (large.size() < 1'500'000) large += "line " + std::to_string(large.size()) + "\r\n";
  // B1 is the large source and ends by itself. B2 goes on without end, so its download stops only
  // at the blob limit set further down.
  script(R"("Email/get":[{"args":{"list":[{"id":"E1","blobId":"B1"}]}}])",
         blob("B1", large) + R"(,"B2":{"endless":true})");
  const testing::OwnHome home(dir_.path() / "home");
  const std::string id = std::to_string(message("E1"));
  const Json shown = parse_json(ok("raw_message", R"({"id":)" + id + "}"));
  // The limit is on the bytes fetched, not on the decoded text: the first 524,288 bytes (512 KiB)
  // are taken and then decoded, which makes the text two bytes longer for the one 0xFF.
  EXPECT_EQ(*core::json::find(shown, "text").value->string(),
            decode_lossy(std::string_view(large).substr(0, 524'288)));
  // The bytes past the shown part still have to be read and counted, or the size would stop at
  // 524,288.
  EXPECT_EQ(json_to_i64(*core::json::find(shown, "size").value),
            static_cast<std::int64_t>(large.size()));
  EXPECT_TRUE(*core::json::find(shown, "cut").value->boolean());
  const std::string saved = ok("save_raw_message", R"({"id":)" + id + "}");
  // The limit on the shown text doesn't hold for the file, which gets all the bytes.
  EXPECT_EQ(home.downloaded(saved.substr(1, saved.size() - 2)), large);

  // The options are copied, changed and put in place as a new object, so the one in use before is
  // left as it was. This has to come after the saves above: with a limit of 1,048,576 bytes the
  // source of over 1,500,000 would be cut short too.
  jmap::JmapClientOptions options = *state_->sync->jmap_client;
  options.blob_limit = 1024 * 1024;
  state_->sync->jmap_client = std::make_shared<jmap::JmapClientOptions>(options);
  execute("UPDATE attachments SET blob_ref = 'B2' WHERE name = 'plan.pdf'");
  failure("save_attachment", R"({"id":)" + std::to_string(attachment("plan.pdf")) + "}");
  // Lists everything in the folder rather than looking for plan.pdf, so a partial file under some
  // other name would show as well.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "home" / "Downloads"))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{saved.substr(1, saved.size() - 2)});
  // The download that failed never reached finish, so what is undone here is the message source
  // saved before it.
  EXPECT_EQ(ok("undo_save", "{}"), "null");
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / "Downloads" / saved.substr(1, saved.size() - 2)));
}

TEST_F(FastmailScripted, SnoozesAtOnceMakeOneSnoozedMailbox) {
  // The stalled reply keeps the mailbox in the making for a while, so the second snooze comes when
  // there is neither a stored Snoozed folder nor an answer yet.
  script(R"("Mailbox/set":[{"stall":1,"args":{"created":{"new":{"id":"S9"}}}}])", "");
  // An hour ahead, so that no snooze runs out while the test looks at where the mail is.
  const std::int64_t until = unix_now() + 3600;
  auto snooze = [&](const std::string& remote_id) {
    // std::launch::async forces a thread for each snooze. Without it the call could be put off
    // until get(), and the two would run one after the other. The id is captured by value because
    // the parameter is gone by the time the thread reads it.
    return std::async(std::launch::async, [this, remote_id, until] {
      return call("snooze", R"({"id":)" + std::to_string(conversation(remote_id)) +
                                R"(,"view":{"kind":"role","role":"inbox"},"until":)" +
                                std::to_string(until) + "}");
    });
  };
  auto first = snooze("E1");
  auto second = snooze("E2");
  // Both answers are waited for before the requests are counted, so a late Mailbox/set can't be
  // missed.
  const Answer one = first.get(), two = second.get();
  EXPECT_TRUE(one.ok) << one.text;
  EXPECT_TRUE(two.ok) << two.text;
  // Other JMAP calls may be in the list too, so only the requests that hold a Mailbox/set are
  // counted and checked.
  std::size_t made = 0;
  for (const std::string& request : peer_.requests()) {
    if (request.find("Mailbox/set") == std::string::npos) continue;
    ++made;
    EXPECT_NE(request.find(R"(\"create\":{\"new\":{\"name\":\"Snoozed\"}})"), std::string::npos)
        << request;
  }
  // The second snooze has to wait for the first one's mailbox and use it. Had each asked for
  // itself, this would be 2.
  EXPECT_EQ(made, 1u);
  // The new mailbox is stored under the id the server gave it, S9, with the role of an ordinary
  // folder, so it is told apart by its name.
  EXPECT_EQ(count("SELECT count(*) FROM folders WHERE remote_id = 'S9' AND name = 'Snoozed' AND "
                  "role = 'custom'"),
            1);
  // One message from each of the two conversations, both in the same folder.
  EXPECT_EQ(count("SELECT count(*) FROM message_folders p JOIN folders f ON f.id = p.folder_id "
                  "WHERE f.remote_id = 'S9'"),
            2);
}

TEST_F(FastmailScripted, ASnoozedMailboxTheServerWontMakeSaysWhy) {
  // A refusal with a description is answered in the server's own words. One without, or a reply
  // that says neither created nor notCreated, gets the general sentence.
  const struct {
    const char* reply;
    const char* sentence;
  } cases[] = {
      {R"({"args":{"notCreated":{"new":{"type":"forbidden","description":"No new mailboxes."}}}})",
       "No new mailboxes."},
      {R"({"args":{"notCreated":{"new":{"type":"overQuota"}}}})",
       "Something went wrong. Try again."},
      {R"({"args":{}})", "Something went wrong. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    script(std::string(R"("Mailbox/set":[)") + c.reply + "]", "");
    EXPECT_EQ(failure("snooze", R"({"id":)" + std::to_string(conversation("E1")) +
                                    R"(,"view":{"kind":"role","role":"inbox"},"until":)" +
                                    std::to_string(unix_now() + 60) + "}"),
              c.sentence);
    // No folder row may be left behind, as it would stand for a mailbox the server doesn't have.
    // The check runs in each round, so a row from one case can't go unnoticed in the next.
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE name = 'Snoozed'"), 0);
  }
}

// The same account on Cyrus, synced by its own sync task.

std::string cyrus_message(const std::string& png) {
  // A mixed body holding a related part (the HTML and the picture it shows by content id) and a
  // PDF beside it, so one message brings both kinds of attachment. Lines end in CRLF, as mail does
  // on the wire, because the test compares the source with this text byte for byte. The Message-ID
  // is what on_server later looks for.
  return "From: Erin <erin@example.net>\r\nTo: dave@example.org\r\nSubject: Figures\r\n"
         "Message-ID: <figures@example.net>\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         "--outer\r\nContent-Type: multipart/related; boundary=\"inner\"\r\n\r\n"
         "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<p>The chart: <img src=\"cid:chart@example.net\"></p>\r\n"
         "--inner\r\nContent-Type: image/png\r\nContent-ID: <chart@example.net>\r\n"
         "Content-Disposition: inline; filename=\"chart.png\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         net::base64_encode(png) +
         "\r\n--inner--\r\n"
         "--outer\r\nContent-Type: application/pdf; name=\"figures.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"figures.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         net::base64_encode(kPdf) + "\r\n--outer--\r\n";
}

// A 1×1 PNG, made by hand: signature, IHDR, IDAT, IEND.
std::string tiny_png() {
  return net::base64_decode(
             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAAB"
             "JRU5ErkJggg==")
      .value_or("");
}

class FastmailOnCyrus : public testing::AccountsTest {
 protected:
  // Done in SetUp rather than in a constructor because the ASSERT macros return from the function
  // they are in, which a constructor doesn't allow.
  void SetUp() override {
    // The mail is on the server before the sync task starts, so the first sync already finds it.
    cyrus_.append(kUser, "INBOX", cyrus_message(tiny_png()));
    add_fastmail_account(*state_, cyrus_.base_url(), cyrus_.ca_file(),
                         auth::build_auth_http_client(auth::testing::test_provider()), kUser);
    ASSERT_TRUE(sync::save_grant(*credentials_, kAccount, {"client-1", "R1", "mail"}));
    // The first access token is the server's own: the grant is never refreshed in the test.
    sync::start_account_sync(state_->sync, runtime_.executor(), kAccount,
                             auth::BearerToken{cyrus_.token(kUser), auth::TokenClock::now() + 1h});
    // The picture and the PDF make two, so the tests begin with the whole message stored. On a
    // failure the number of messages is printed, which tells mail that never came from mail stored
    // without its attachments.
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM attachments") == 2; }))
        << count("SELECT count(*) FROM messages");
  }

  // The Message-IDs of the mail in the server's mailbox of that name.
  std::vector<std::string> on_server(const std::string& name) {
    // Connects on its own, apart from the sync task, so the answer is what the server holds and
    // not what the local store believes.
    jmap::JmapSettings settings{cyrus_.base_url(), std::nullopt, {}};
    settings.client.extra_ca_file = cyrus_.ca_file();
    auto connected = net::run_to_end(jmap::connect_jmap(settings, cyrus_.token(kUser)));
    // A step that fails answers one bracketed note instead of ids. It equals no real Message-ID,
    // so a compare fails and shows why, and a caller inside eventually simply tries again.
    if (!connected) return {"<no connection>"};
    auto folders = net::run_to_end(jmap::list_remote_folders(*connected));
    if (!folders) return {"<no folders>"};
    std::string mailbox;
    for (const provider::RemoteFolder& folder : *folders)
      if (folder.display_name == name) mailbox = folder.remote_name;
    // No folder had that display name. The first snooze test on this server relies on this very
    // note to show that Snoozed doesn't exist yet.
    if (mailbox.empty()) return {"<no " + name + ">"};
    // Two calls in one request: "#ids" makes Email/get take the ids that call "0", the query, has
    // just found, which saves a second round trip.
    const std::string calls = R"([["Email/query",{"accountId":")" + connected->account_id +
                              R"(","filter":{"inMailbox":")" + mailbox +
                              R"("}},"0"],["Email/get",{"accountId":")" + connected->account_id +
                              R"(","#ids":{"resultOf":"0","name":"Email/query","path":"/ids"},)"
                              R"("properties":["messageId"]},"1"]])";
    auto replied = net::run_to_end(jmap::jmap_call(
        *connected, {std::string(jmap::kCoreCapability), std::string(jmap::kMailCapability)},
        calls));
    std::vector<std::string> ids;
    // Index 1 is the answer of Email/get, as index 0 holds the query's.
    const core::json::Value* arguments =
        replied ? jmap::method_arguments(*replied, 1, "Email/get") : nullptr;
    const auto* list = arguments ? jmap::array_member(*arguments, "list") : nullptr;
    // With no list there is nothing to go through. The conditional yields a temporary array, a
    // copy when there is a list, and the range-for keeps it alive for the whole loop.
    for (const core::json::Value& email : list ? *list : core::json::Value::Array{}) {
      // In JMAP messageId is itself a list, of ids without their angle brackets. The first one
      // stands for the mail, and mail without any is passed over.
      const auto* message_ids = jmap::array_member(email, "messageId");
      if (message_ids && !message_ids->empty() && (*message_ids)[0].string())
        ids.push_back(*(*message_ids)[0].string());
    }
    return ids;
  }

  peers::Cyrus cyrus_;
};

TEST_F(FastmailOnCyrus, SourceAttachmentAndInlinePictureComeFromTheServer) {
  const std::string id = std::to_string(count("SELECT id FROM messages"));
  const Json shown = parse_json(ok("raw_message", R"({"id":)" + id + "}"));
  // The source is plain ASCII, its attachments being base64, so decoding changes nothing and the
  // text must equal what was put on the server.
  EXPECT_EQ(*core::json::find(shown, "text").value->string(), cyrus_message(tiny_png()));

  const std::int64_t pdf = count("SELECT id FROM attachments WHERE name = 'figures.pdf'");
  {
    const testing::OwnHome home(dir_.path() / "home");
    EXPECT_EQ(ok("save_attachment", R"({"id":)" + std::to_string(pdf) + "}"), R"("figures.pdf")");
    // The file holds the PDF's own bytes, not the base64 text that carried them in the mail.
    EXPECT_EQ(home.downloaded("figures.pdf"), kPdf);
  }

  // The inline picture is an attachment row of its content id, served to the page's image.
  const std::int64_t chart = count(
      "SELECT id FROM attachments WHERE content_id = 'chart@example.net' AND "
      "mime_type = 'image/png'");
  // A missing row would give 0 here, and the part request below would then be about no attachment
  // at all.
  ASSERT_NE(chart, 0);
  place_part_downloader(app_, app_.states().find<AppState>());
  const platform::SchemeResponse served = net::run_to_end(mail_part_response(
      app_.states().find<AppState>(), app_.states().find<PartDownloader>(), chart));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "image/png");
}

TEST_F(FastmailOnCyrus, ASnoozeMakesTheSnoozedMailboxAndTheMailComesBackAtItsTime) {
  // Shows that the mailbox wasn't there before, so finding it later is the snooze's doing.
  EXPECT_EQ(on_server("Snoozed"), std::vector<std::string>{"<no Snoozed>"});
  // Far enough ahead that the mail is seen in Snoozed before it comes back, however slowly a
  // loaded machine answers the snooze and each look at the server.
  const std::int64_t until = unix_now() + 12;
  const Answer snoozed =
      call("snooze", R"({"id":)" + std::to_string(count("SELECT id FROM conversations")) +
                         R"(,"view":{"kind":"role","role":"inbox"},"until":)" +
                         std::to_string(until) + "}");
  ASSERT_TRUE(snoozed.ok) << snoozed.text;
  const std::vector<std::string> moved{"figures@example.net"};
  // The whole list is compared, so the mail must be in Snoozed and be alone there. The sync task's
  // log is printed if it never arrives.
  EXPECT_TRUE(eventually([&] { return on_server("Snoozed") == moved; }))
      << peers::read_file((dir_.path() / "sync.log").string());
  // The folder is called Inbox here, its display name, though the mail was appended to INBOX.
  EXPECT_TRUE(eventually([&] { return on_server("Inbox") == moved; }))
      << peers::read_file((dir_.path() / "sync.log").string());
  // Read after the mail was seen back in the inbox, so a return before its time would be caught.
  EXPECT_GE(unix_now(), until);
  // The mail was moved back rather than copied.
  EXPECT_TRUE(on_server("Snoozed").empty());
}

}  // namespace
}  // namespace envelark::app

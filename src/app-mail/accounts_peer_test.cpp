// The account commands through the dispatcher, as the page calls them, against real servers:
// Dovecot and SMTP servers for a password account from its check to its removal, and the local
// authorization and HTTP servers for a sign-in account's identities and its revocation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app-accounts/accounts.h"
#include "app-accounts/identities.h"
#include "app-mail/message_files.h"
#include "app-remote/content_schemes.h"
#include "app/test_accounts.h"
#include "http_peer.h"
#include "jmap_peer.h"
#include "mail-auth/client.h"
#include "mail-auth/test_support.h"
#include "mail-store/settings.h"
#include "mail-sync/account_task.h"
#include "net/base64.h"
#include "net/http.h"
#include "net/test_support.h"
#include "oauth_peer.h"
#include "peers.h"
#include "provider-jmap/client.h"
#include "provider-jmap/masked.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;

// A text part and one attachment. Its text contains "Hello", as does the other saved mail, so a
// full-text search for that word finds two rows.
constexpr const char* kAttachmentMail =
    "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: Report\r\n"
    "Message-ID: <report@example.org>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nHello with a report.\r\n"
    "--b\r\nContent-Type: text/plain; name=report.txt\r\n"
    "Content-Disposition: attachment; filename=report.txt\r\n\r\nfigures\r\n--b--\r\n";

class AccountsAgainstServers : public testing::AccountsTest {
 protected:
  // The command's arguments with the details that need tidying: an empty label, which the address
  // has to replace, and spaces around the address, which have to go. The password and the sending
  // server vary by test; the rest stays the same.
  std::string add_password_account(const std::string& password, const std::string& smtp) {
    return R"({"details":{"label":"","glyph":"home","hue":245,"chroma":0.14},)"
           R"("address":" alice@example.org ","password":")" +
           password + R"(","servers":{"imap":")" + dovecot_.imap_address() + R"(","smtp":")" +
           smtp + R"(","username":"alice"}})";
  }

  peers::Dovecot dovecot_;
};

TEST_F(AccountsAgainstServers, APasswordAccountFromItsCheckToItsRemoval) {
  // Both mails are delivered before the account exists, so its first sync has to bring exactly
  // two.
  dovecot_.save("alice", "INBOX",
                "From: bob@example.org\r\nSubject: Hi\r\nMessage-ID: <hi@example.org>\r\n\r\n"
                "Hello there.\r\n");
  dovecot_.save("alice", "INBOX", kAttachmentMail);
  peers::SmtpSink smtp({peers::SmtpSink::Mode::Plain});
  peers::SmtpSink clear_only({peers::SmtpSink::Mode::NoStartTls});

  // A refused password is told in plain words, and the sending server is never asked.
  EXPECT_EQ(failure("add_password_account", add_password_account("wrong", smtp.address())),
            "That password didn't work. Many providers need an app password for other mail apps: "
            "look for it in your account's security settings.");
  EXPECT_EQ(smtp.log(), "");
  // A sending server that won't encrypt is refused in its own sentence, not as a lost network.
  EXPECT_EQ(failure("add_password_account", add_password_account("secret", clear_only.address())),
            "localhost won't encrypt the connection, so Envelark can't send through it.");
  // Neither refusal may leave a row behind, which also lets the account added next have the id 1
  // that later steps use.
  EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);

  const std::string id = ok("add_password_account", add_password_account("secret", smtp.address()));
  ASSERT_EQ(id, "1");
  // The sending server was contacted too, so adding an account checks both servers and not just
  // the one for reading.
  EXPECT_NE(smtp.log(), "");
  EXPECT_EQ(events_named("mail-changed").front(), "mail-changed 1");
  // The sync runs on its own, so the test polls. Both conditions are needed at once: the status
  // alone wouldn't show that the mails were stored. The list is printed if the wait runs out.
  ASSERT_TRUE(eventually([&] {
    return ok("list_accounts", "{}").find(R"("status":"up-to-date")") != std::string::npos &&
           count("SELECT count(*) FROM messages") == 2;
  })) << ok("list_accounts", "{}");
  const std::string listed = ok("list_accounts", "{}");
  // Expecting the match at position 0, with the array's closing bracket included, compares the
  // entire list: one account and nothing else. The hue was sent as 245 and comes back as 245.0,
  // since it is kept as a real number.
  EXPECT_EQ(listed.find(R"([{"id":1,"label":"alice@example.org","address":"alice@example.org",)"
                        R"("service":"imap","glyph":"home","hue":245.0,"chroma":0.14,)"
                        R"("servers":{"imap":")" +
                        dovecot_.imap_address() + R"(","smtp":")" + smtp.address() +
                        R"(","username":"alice"},"unread":2,"status":"up-to-date",)"
                        R"("statusDetail":null}])"),
            0u)
      << listed;

  // The new label has spaces around it and must come back without them, while address and service
  // stay as they were.
  EXPECT_EQ(
      ok("update_account",
         R"({"accountId":1,"details":{"label":" Alice ","glyph":"briefcase","hue":30,"chroma":0.2}})"),
      "null");
  EXPECT_NE(ok("list_accounts", "{}")
                .find(R"("label":"Alice","address":"alice@example.org",)"
                      R"("service":"imap","glyph":"briefcase","hue":30.0,)"
                      R"("chroma":0.2,)"),
            std::string::npos);

  // What the account leaves around it: full-text rows, a cached part, settings of its own.
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 2);
  // The cached part's file is named after this row id, so it has to be read before the removal
  // deletes the row.
  const std::int64_t attachment = count("SELECT id FROM attachments LIMIT 1");
  // Nothing has opened the attachment yet, so the test makes the cache folder and the file itself.
  std::filesystem::create_directories(state_->parts);
  std::ofstream(state_->parts / std::to_string(attachment)) << "figures";
  // One key ends in the account's id and belongs to it; the other merely begins alike. After the
  // removal a single setting may be left, so a deletion that matched too widely or too narrowly
  // would show.
  execute("INSERT INTO settings (key, value) VALUES ('signature:1', 'Alice'), ('sig', 'kept')");
  // Makes sure there is a stored credential to lose; otherwise the empty store after the removal
  // would prove nothing.
  ASSERT_EQ(credentials_->entries().size(), 1u);

  EXPECT_EQ(ok("remove_account", R"({"accountId":1})"), "null");
  EXPECT_EQ(ok("list_accounts", "{}"), "[]");
  // Every table that holds rows of the account has to be empty, since it was the only one.
  for (const char* table : {"accounts", "folders", "conversations", "messages", "attachments",
                            "bodies", "message_folders"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM settings"), 1);
  EXPECT_FALSE(std::filesystem::exists(state_->parts / std::to_string(attachment)));
  EXPECT_TRUE(credentials_->entries().empty());
  EXPECT_EQ(events_named("mail-changed").back(), "mail-changed 1");
  // The task is gone with everything it published, and never comes back to say more.
  const std::size_t statuses = events_named("sync-status").size();
  // That something doesn't happen can be seen only by waiting. The events add up over the test, so
  // a task still running would raise the count within this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_named("sync-status").size(), statuses);
  // The sync keeps its per-account state in these four places. With no account left each has to be
  // empty, or a later account could meet leftovers.
  EXPECT_TRUE(state_->sync->sync_statuses.lock()->empty());
  EXPECT_TRUE(state_->sync->account_wakers.lock()->empty());
  EXPECT_TRUE(state_->sync->account_credentials.lock()->empty());
  EXPECT_TRUE(state_->sync->sync_tasks.lock()->empty());
}

TEST_F(AccountsAgainstServers, ReconnectingWithAPasswordChecksItFirst) {
  peers::SmtpSink smtp({peers::SmtpSink::Mode::Plain});
  ASSERT_EQ(ok("add_password_account", add_password_account("secret", smtp.address())), "1");
  EXPECT_EQ(failure("reconnect_with_password", R"({"accountId":1,"password":"wrong"})"),
            "That password didn't work. Many providers need an app password for other mail apps: "
            "look for it in your account's security settings.");
  // The refused password must not have replaced the working one: it is checked against the server
  // before anything is stored.
  EXPECT_EQ(sync::load_account_secret(*credentials_, 1), sync::Secret(sync::Password{"secret"}));
  // Events add up, so the count before the call is what shows that the reconnect raised new ones.
  const std::size_t before = events_named("sync-status").size();
  EXPECT_EQ(ok("reconnect_with_password", R"({"accountId":1,"password":"secret"})"), "null");
  EXPECT_GT(events_named("sync-status").size(), before);
  // The account still has its sync task after the reconnect.
  EXPECT_EQ(state_->sync->sync_tasks.lock()->count(1), 1u);
}

class SignInAccount : public testing::AccountsTest {
 protected:
  SignInAccount() {
    auth::OAuthProvider entry = auth::testing::local_server_provider(oauth_.base_url());
    // A fixed client with no secret in place of a registered one, so the revocation's body can be
    // compared word for word with client_id=control.
    entry.client = auth::ClientCredentials{"control", std::nullopt};
    // Nothing listens on port 1: the account's sync stays offline, which is all it needs here.
    state_->sync->google = auth::ServicePreset{
        "imaps://127.0.0.1:1", auth::build_auth_http_client(entry, oauth_.ca_file())};
    // The same closed port for sending, so neither address leads to a server.
    state_->sync->google_smtp = "smtps://127.0.0.1:1";
    net::HttpOptions options;
    options.extra_ca_file = gmail_.ca_file();
    // Points the identity fetch at the scripted server, with a client that accepts its
    // certificate. It has to be in place before an account is created, because creating one starts
    // the fetch.
    install_identity_fetches(*state_, runtime_.executor(),
                             {gmail_.base_url(), gmail_.base_url() + "/v1/userinfo",
                              std::make_shared<const net::HttpClient>(options)});
  }
  // The server records every request, token and sign-in calls included, so the revocations are
  // picked out by method and path.
  std::vector<peers::OAuthServer::Request> revocations() {
    std::vector<peers::OAuthServer::Request> found;
    for (auto& request : oauth_.requests())
      if (request.method == "POST" && request.path == "/revoke") found.push_back(request);
    return found;
  }

  peers::OAuthServer oauth_;
  peers::HttpPeer gmail_;
};

TEST_F(SignInAccount, ItsIdentitiesAreFetchedAndItsGrantRevokedOnRemoval) {
  // The primary address has no name of its own, so it has to come from the user-info answer; the
  // second brings its name along. Spaces around the first address and around the name must be gone
  // in what is stored.
  gmail_.script("/gmail/v1/users/me/settings/sendAs",
                {200,
                 {{"Content-Type", "application/json"}},
                 R"({"sendAs":[{"sendAsEmail":" alice@example.org ","isPrimary":true},)"
                 R"({"sendAsEmail":"team@example.org","verificationStatus":"accepted",)"
                 R"("displayName":"The Team"}]})"});
  gmail_.script("/v1/userinfo",
                {200, {{"Content-Type", "application/json"}}, R"({"name":" Alice A "})"});
  // The tokens come straight from the server, so no sign-in page is needed, and the refresh token
  // is a real one that it can revoke.
  const auto issued = oauth_.issue_token("alice", "mail offline_access");
  const std::int64_t id = net::run_to_end(
      create_account(app_, *state_, store::Service::Google, {"", "home", 1, 1}, "alice@example.org",
                     NewGrant{{issued.access_token, auth::TokenClock::now() + 1h},
                              {"control", issued.refresh_token, "mail offline_access"}}));
  // The fetch runs in the background after the account is created; its result is there once this
  // settings row exists.
  ASSERT_TRUE(eventually([&] {
    return count("SELECT count(*) FROM settings WHERE key = 'identities:" + std::to_string(id) +
                 "'") == 1;
  }));
  EXPECT_EQ(ok("sending_addresses", R"({"accountId":)" + std::to_string(id) + "}"),
            R"([{"email":"alice@example.org","name":"Alice A","maskedFor":null},)"
            R"({"email":"team@example.org","name":"The Team","maskedFor":null}])");
  EXPECT_NE(gmail_.log().find("GET /v1/userinfo"), std::string::npos);

  EXPECT_EQ(ok("remove_account", R"({"accountId":)" + std::to_string(id) + "}"), "null");
  // Polled, so the test doesn't depend on the revocation having arrived by the time the command
  // answers.
  ASSERT_TRUE(eventually([&] { return !revocations().empty(); }));
  const auto sent = revocations();
  ASSERT_EQ(sent.size(), 1u);
  // The long-lived refresh token is what is given back, not the access token, which would run out
  // within the hour anyway.
  EXPECT_EQ(sent[0].body,
            "client_id=control&token=" + issued.refresh_token + "&token_type_hint=refresh_token");
  // The stored identities went with the account.
  EXPECT_EQ(count("SELECT count(*) FROM settings"), 0);
  EXPECT_TRUE(credentials_->entries().empty());
}

// The Gmail fetch's answers, one case per row: what is stored (the earlier "old" copy when
// nothing), whether the user-info endpoint was asked, and the standard-error line.
TEST_F(SignInAccount, GmailAnswersAndWhatIsKeptOfThem) {
  // Written directly, so no sync runs and nothing but the task under test touches the settings. No
  // account 5 exists, which the last row relies on.
  execute(
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
      "(4, 'G', 'me@gmail.com', 'google', 'g', 1, 1)");
  // Row by row: an empty display name makes the task ask for the user info, and its 401 leaves the
  // name null while the address is still stored. An answer without a list stores [] and asks
  // nothing further. A 403 keeps the old copy, and the log gets a line only when the body is a
  // readable error. The last row names an account that doesn't exist, so nothing is stored.
  struct Case {
    int status;
    std::string body;
    int info_status;
    std::string info_body;
    std::int64_t account;
    std::string stored;
    bool asks_info;
    std::string error_line;
  } cases[] = {
      {200, R"({"sendAs":[{"sendAsEmail":"me@gmail.com","isPrimary":true,"displayName":""}]})", 401,
       "{}", 4, R"([{"email":"me@gmail.com","name":null,"maskedFor":null}])", true, ""},
      {200, "{}", 200, R"({"name":"Me"})", 4, "[]", false, ""},
      {403, R"({"error":{"code":403,"message":"Gmail is off"}})", 200, "{}", 4, "old", false,
       "gmail send-as list for account 4: 403 Forbidden Gmail is off\n"},
      {403, "not json", 200, "{}", 4, "old", false, ""},
      // The account went while the fetch ran: nothing is written for its id.
      {200, R"({"sendAs":[{"sendAsEmail":"x@gmail.com","isPrimary":true,"displayName":"X"}]})", 200,
       "{}", 5, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Puts the old copy back, so no row can pass on what the one before it stored.
    execute(
        "DELETE FROM settings; INSERT INTO settings (key, value) VALUES ('identities:4', "
        "'old')");
    gmail_.script("/gmail/v1/users/me/settings/sendAs",
                  {c.status, {{"Content-Type", "application/json"}}, c.body});
    gmail_.script("/v1/userinfo",
                  {c.info_status, {{"Content-Type", "application/json"}}, c.info_body});
    // The log grows over all rows; from this offset on it holds this row's requests alone.
    const std::size_t asked = gmail_.log().size();
    net::HttpOptions options;
    options.extra_ca_file = gmail_.ca_file();
    ::testing::internal::CaptureStderr();
    // The task is run directly and to its end, so the result can be read without polling. A
    // password credential stands in for the sign-in and supplies the token.
    net::run_to_end(gmail_send_as_task(
        {gmail_.base_url(), gmail_.base_url() + "/v1/userinfo",
         std::make_shared<const net::HttpClient>(options)},
        state_->writer, std::make_shared<sync::PasswordCredential>("token"), c.account));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Checks both directions: the message must be there exactly when the row expects one. Other
    // output on standard error doesn't matter.
    EXPECT_EQ(errors.find("gmail send-as") == std::string::npos, c.error_line.empty()) << errors;
    if (!c.error_line.empty()) {
      EXPECT_NE(errors.find(c.error_line), std::string::npos) << errors;
    }
    EXPECT_EQ(gmail_.log().substr(asked).find("/v1/userinfo") != std::string::npos, c.asks_info);
    auto writer = state_->writer->lock();
    const std::string key = "identities:" + std::to_string(c.account);
    // A missing row reads as the empty text, which is what the row for the absent account expects.
    EXPECT_EQ(store::read_setting(*writer, key).value_or(""), c.stored);
  }
}

// What a person does on the local authorization server's page: signs in as the prefilled user
// and allows; the window is then sent to the redirect with the code.
void approve_on_the_page(const std::string& ca_file, const std::string& base_url,
                         const std::string& url,
                         const std::function<bool(const std::string&)>& ask) {
  // Gives the command's standard output, or an empty text when it can't be started; the search for
  // the marker then fails and the sign-in isn't answered.
  auto run = [](const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
  };
  const std::string page = run("curl -s --cacert '" + ca_file + "' '" + url + "'");
  const std::string marker = R"(name="request" value=")";
  // The page carries the request's id in a form field. From value="abc" this takes abc: the text
  // after the marker up to the next quote.
  const std::size_t at = page.find(marker);
  if (at == std::string::npos) return;
  const std::size_t from = at + marker.size();
  const std::string request = page.substr(from, page.find('"', from) - from);
  // The redirect isn't followed: curl drops the body and prints just the address it would go to
  // next, which is the redirect with the code.
  const std::string redirect = run("curl -s -o /dev/null -w '%{redirect_url}' --cacert '" +
                                   ca_file + "' --data 'request=" + request +
                                   "&user=alice&decision=allow' '" + base_url + "/authorize'");
  ask(redirect);
}

// A Fastmail account added from the window: the sign-in on the local authorization server (a
// client registered for it), then its first mail request and its sync on the scripted JMAP
// server, which takes only the access token "good".
class FastmailSignIn : public testing::AccountsTest {
 protected:
  FastmailSignIn() {
    // No fixed client is set here, unlike for the other sign-in account, so one has to be
    // registered during the sign-in.
    auth::OAuthProvider entry = auth::testing::local_server_provider(oauth_.base_url());
    state_->sync->fastmail = auth::ServicePreset{
        jmap_.base_url(), auth::build_auth_http_client(entry, oauth_.ca_file())};
    jmap::JmapClientOptions options;
    // The mail server has a certificate authority of its own, separate from the authorization
    // server's, so each client is given the one it needs.
    options.extra_ca_file = jmap_.ca_file();
    state_->sync->jmap_client = std::make_shared<jmap::JmapClientOptions>(options);
    install_identity_fetches(*state_, runtime_.executor());
    // Takes the place of the sign-in window: when the app opens the page, the approval is played
    // through at once and the redirect handed back.
    shell_.sign_in_page = [this](const std::string& url, const auto& ask) {
      approve_on_the_page(oauth_.ca_file(), oauth_.base_url(), url, ask);
    };
  }
  // Replaces the token endpoint's answer, so that a test decides which access token the app gets
  // and with it whether the mail server accepts the account.
  void answer_token(const std::string& access_token) {
    oauth_.script("POST /token",
                  {peers::OAuthServer::Answer::json(
                      200, R"({"access_token":")" + access_token +
                               R"(","token_type":"Bearer","expires_in":3600,)"
                               R"("refresh_token":"R1","scope":"mail offline_access"})")});
  }
  std::size_t revocations() {
    std::size_t n = 0;
    // Each comparison counts as 0 or 1, so the sum is the number of revocations.
    for (auto& request : oauth_.requests())
      n += request.method == "POST" && request.path == "/revoke";
    return n;
  }
  static constexpr const char* kAdd =
      R"({"service":"fastmail","details":{"label":"","glyph":"mail","hue":200,"chroma":0.1}})";

  peers::OAuthServer oauth_;
  peers::JmapPeer jmap_;
};

TEST_F(FastmailSignIn, TheSessionNamesTheAccountWhichSyncsWithItsIdentitiesAndMaskedAddresses) {
  std::string session = peers::JmapPeer::default_session();
  const std::string mail = R"("urn:ietf:params:jmap:mail":{}})";
  // If the text to replace weren't in the session, the position would be npos and replace would
  // throw, so a changed default session fails the test instead of passing unnoticed.
  session.replace(
      session.find(mail), mail.size(),
      R"("urn:ietf:params:jmap:mail":{},")" + std::string(jmap::kMaskedCapability) + R"(":{}})");
  const std::string primary = R"("urn:ietf:params:jmap:mail":"A1"})";
  // The masked addresses belong to M1 and the mail to A1, so a request that mixed up the two
  // accounts could be told apart.
  session.replace(session.find(primary), primary.size(),
                  R"("urn:ietf:params:jmap:mail":"A1",")" + std::string(jmap::kMaskedCapability) +
                      R"(":"M1"})");
  const std::string email = peers::JmapPeer::sample_email("welcome");
  // The identity list holds four entries and two may survive: the first with its spaces trimmed
  // and the wildcard address, whose empty name becomes null. A blank address and the bare number 7
  // have to be dropped without failing the rest.
  jmap_.script(R"({"session":)" + session + R"(,
      "api":{"Mailbox/get":[{"args":{"list":[{"id":"M1","name":"Inbox","role":"inbox"}]}}],
             "Email/get":[{"args":{"state":"s1","list":[]}},{"args":{"state":"s1","list":[)" +
               email + R"(]}}],
             "Email/query":[{"args":{"ids":["E1"]}}],
             "Email/changes":[{"args":{"newState":"s1","hasMoreChanges":false,"created":[],
                                       "updated":[],"destroyed":[]}}],
             "Identity/get":[{"args":{"list":[{"id":"I1","email":" alice@example.org ","name":" Alice "},
                                              {"id":"I2","email":"*@alice.example","name":""},
                                              {"id":"I3","email":"  "},7]}}]},
      "masked":[{"id":"m1","email":"shop.x1@masked.example","state":"enabled","description":"Shop",
                 "forDomain":"shop.example","createdAt":"2024-03-01T10:00:00Z"}]})");
  answer_token("good");
  // The command covers the whole path: registration, approval, token exchange, the first mail
  // request and the new row.
  const std::string id = ok("add_account", kAdd);
  ASSERT_EQ(id, "1");
  // The session's user name is the address, whatever the authorization server called the user.
  EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE address = 'alice@example.org' AND "
                  "service = 'fastmail'"),
            1);
  // What is stored is the grant of the sign-in, not a password.
  EXPECT_TRUE(std::holds_alternative<sync::Grant>(*sync::load_account_secret(*credentials_, 1)));
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM messages") == 1; }));
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE remote_id = 'E1'"), 1);
  // Identities are fetched apart from the mail, so they are waited for separately.
  ASSERT_TRUE(eventually(
      [&] { return count("SELECT count(*) FROM settings WHERE key = 'identities:1'") == 1; }));
  {
    auto writer = state_->writer->lock();
    EXPECT_EQ(store::read_setting(*writer, "identities:1").value_or(""),
              R"([{"email":"alice@example.org","name":"Alice","maskedFor":null},)"
              R"({"email":"*@alice.example","name":null,"maskedFor":null}])");
  }
  // Masked addresses go to a table of their own, which is why the identities above don't contain
  // this one.
  EXPECT_EQ(count("SELECT count(*) FROM masked_addresses WHERE account_id = 1 AND "
                  "email = 'shop.x1@masked.example'"),
            1);
  // The identities are asked for with the submission capability, for the session's account.
  bool asked = false;
  // The recorded requests hold their body as an escaped string, so the account id is searched for
  // with its backslashes.
  for (const std::string& request : jmap_.requests()) {
    if (request.find("Identity/get") == std::string::npos) continue;
    asked = true;
    EXPECT_NE(request.find(R"(urn:ietf:params:jmap:submission)"), std::string::npos) << request;
    EXPECT_NE(request.find(R"(\"accountId\":\"A1\")"), std::string::npos) << request;
  }
  // Without this the loop would pass when no such request had been made at all.
  EXPECT_TRUE(asked);
  // A sign-in that succeeded must keep its grant.
  EXPECT_EQ(revocations(), 0u);
}

// The new account's mail as the reader opens it: the attachment the conversation lists is saved
// and shown, and the source read, all with the token of the sign-in.
TEST_F(FastmailSignIn, TheNewAccountsAttachmentOpensFromTheReader) {
  // The length is given because the bytes contain a zero: 9 up to the line break, then the zero,
  // 0xff and " body" make 16. Without it the string would end after 9.
  const std::string pdf = std::string("%PDF-1.4\n\0\xff body", 16);
  std::string email = peers::JmapPeer::sample_email("Figures");
  const std::string none = R"("attachments":[])";
  // The size says 16, the same as the scripted bytes, and the id B7 is what the app has to ask for
  // when the attachment is opened.
  email.replace(email.find(none), none.size(),
                R"("attachments":[{"partId":"2","blobId":"B7","name":"figures.pdf",)"
                R"("type":"application/pdf","size":16}],"hasAttachment":true)");
  // Scripted as the blob B1. Both blobs are given in base64, since the attachment's zero and 0xff
  // bytes can't stand in JSON text as they are.
  const std::string source = "Subject: Figures\r\n\r\nhello\r\n";
  jmap_.script(R"({"session":)" + peers::JmapPeer::default_session() + R"(,
      "api":{"Mailbox/get":[{"args":{"list":[{"id":"M1","name":"Inbox","role":"inbox"}]}}],
             "Email/get":[{"args":{"state":"s1","list":[]}},{"args":{"state":"s1","list":[)" +
               email + R"(]}}],
             "Email/query":[{"args":{"ids":["E1"]}}],
             "Email/changes":[{"args":{"newState":"s1","hasMoreChanges":false,"created":[],
                                       "updated":[],"destroyed":[]}}]},
      "blobs":{"B7":{"base64":")" +
               net::base64_encode(pdf) + R"("},
               "B1":{"base64":")" +
               net::base64_encode(source) + R"("}}})");
  answer_token("good");
  ASSERT_EQ(ok("add_account", kAdd), "1");
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM attachments") == 1; }));

  const Json conversation = parse_json(
      ok("get_conversation",
         R"({"id":)" + std::to_string(count("SELECT conversation_id FROM messages")) + "}"));
  // Asserted rather than expected, because the lines below take the first element without asking
  // again.
  ASSERT_TRUE(conversation.array() && conversation.array()->size() == 1);
  const Json& listed = *core::json::find(conversation.array()->front(), "attachments").value;
  ASSERT_TRUE(listed.array() && listed.array()->size() == 1);
  // The database's own id for the attachment, as the page would pass it on, not the server's B7.
  const std::string id =
      std::to_string(json_to_i64(*core::json::find(listed.array()->front(), "id").value));

  {
    // Gives the download a home folder inside the test's scratch directory for the length of this
    // block, so nothing lands in the real one.
    const testing::OwnHome home(dir_.path() / "home");
    EXPECT_EQ(ok("save_attachment", R"({"id":)" + id + "}"), R"("figures.pdf")");
    EXPECT_EQ(home.downloaded("figures.pdf"), pdf);
  }
  // Has to be placed first, since the response below is built with the downloader found in the
  // app's states.
  place_part_downloader(app_, app_.states().find<AppState>());
  const platform::SchemeResponse shown = net::run_to_end(mail_part_response(
      app_.states().find<AppState>(), app_.states().find<PartDownloader>(), std::stoll(id)));
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.content_type, "application/pdf");
  // The source must come back unchanged, line ends included.
  const Json raw = parse_json(
      ok("raw_message", R"({"id":)" + std::to_string(count("SELECT id FROM messages")) + "}"));
  EXPECT_EQ(*core::json::find(raw, "text").value->string(), source);
}

TEST_F(FastmailSignIn, ASessionThatWontOpenAddsNothingAndGivesTheGrantBack) {
  // Each row gets as far as a token and then fails at the mail server: a token it doesn't accept,
  // a session without the mail capability, and a session with an empty user name, which leaves no
  // address for the account.
  struct Case {
    std::string token;    // the access token the exchange hands out
    std::string session;  // the scripted session
    std::string line;     // on standard error
  } cases[] = {
      {"other", peers::JmapPeer::default_session(),
       "first mail request: This account needs you to sign in again.\n"},
      {"good",
       R"({"capabilities":{},"primaryAccounts":{"urn:ietf:params:jmap:core":"A1"},)"
       R"("username":"alice@example.org","apiUrl":"/jmap/api","state":"s1"})",
       R"(first mail request: this sign-in has no mail account, only ["urn:ietf:params:jmap:core"])"
       "\n"},
      {"good",
       [] {
         std::string session = peers::JmapPeer::default_session();
         const std::string user = R"("username":"alice@example.org")";
         return session.replace(session.find(user), user.size(), R"("username":"")");
       }(),
       "first mail request: the session names no user\n"},
  };
  std::size_t revoked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    jmap_.script(R"({"session":)" + c.session + "}");
    answer_token(c.token);
    ::testing::internal::CaptureStderr();
    // The user reads the same sentence in all three cases; only the line on standard error tells
    // them apart.
    EXPECT_EQ(failure("add_account", kAdd), "Signed in, but your mail didn't load. Try again.");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
    // Exactly one more than in the row before, and counted at once without polling: the grant has
    // to be given back before the command reports its failure.
    EXPECT_EQ(revocations(), ++revoked);
    // No half-made account stays behind, neither its row nor its credential, so the user can
    // simply try again.
    EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
    EXPECT_TRUE(credentials_->entries().empty());
  }
}

}  // namespace
}  // namespace envelark::app

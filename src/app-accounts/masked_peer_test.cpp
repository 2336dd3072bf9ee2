// The masked-address commands through the dispatcher against the scripted JMAP server, which
// keeps the service's addresses: the checks before any request, a refresh, a new address and a
// change of state, and replies the store must not follow.
#include "app-accounts/masked.h"

#include <gtest/gtest.h>

#include <string>

#include "app/test_accounts.h"
#include "jmap_peer.h"
#include "mail-sync/account_task.h"
#include "provider-jmap/client.h"
#include "provider-jmap/masked.h"

namespace envelark::app {
namespace {

// Runs the commands end to end: each test scripts the peer's session and replies, calls a command
// through ok() or failure(), then compares the returned text, the stored rows and the requests the
// peer saw. The fixture points the application's Fastmail preset and JMAP client at the peer and
// gives account 1 a credential, so a test has to call script() before its first command that
// connects. Accounts added later have no credential, which the sign-in check relies on.
constexpr std::int64_t kAccount = 1;

// A session that offers masked addresses, with their own primary account "M1".
std::string masked_session() {
  std::string session = peers::JmapPeer::default_session();
  // The last brace of the fragment closes the surrounding object, so the new capability goes in
  // just before it. If the default session no longer contained this exact text, find would give
  // npos and replace would throw std::out_of_range instead of returning a session without the
  // capability.
  session.replace(
      session.find(R"("urn:ietf:params:jmap:mail":{}})"),
      std::string(R"("urn:ietf:params:jmap:mail":{}})").size(),
      R"("urn:ietf:params:jmap:mail":{},")" + std::string(jmap::kMaskedCapability) + R"(":{}})");
  // "M1" differs from the mail account "A1", so a request shows which of the two the client
  // picked.
  session.replace(session.find(R"("urn:ietf:params:jmap:mail":"A1"})"),
                  std::string(R"("urn:ietf:params:jmap:mail":"A1"})").size(),
                  R"("urn:ietf:params:jmap:mail":"A1",")" + std::string(jmap::kMaskedCapability) +
                      R"(":"M1"})");
  return session;
}

// One address for each of three states. m1 has a null lastMessageAt and the other two leave it
// out; m3 has no creation date, which puts it after the dated ones. m2 is deleted, so it should be
// stored but missing from every list.
constexpr const char* kAddresses = R"([
  {"id":"m1","email":"shop.x1@masked.example","state":"enabled","description":"Shop",
   "forDomain":"shop.example","createdAt":"2024-03-01T10:00:00Z","lastMessageAt":null},
  {"id":"m2","email":"old.x2@masked.example","state":"deleted","description":"",
   "forDomain":"","createdAt":"2024-04-01T10:00:00Z"},
  {"id":"m3","email":"Bank.x3@masked.example","state":"disabled","description":"Bank",
   "forDomain":"","createdAt":null}])";

class MaskedCommands : public testing::AccountsTest {
 protected:
  MaskedCommands() {
    // The peer is a member, so it is constructed before this body runs and its address and
    // certificate file can be used here.
    state_->sync->fastmail = auth::ServicePreset{peer_.base_url(), nullptr};
    jmap::JmapClientOptions options;
    // Lets the client accept the certificate of the local peer.
    options.extra_ca_file = peer_.ca_file();
    state_->sync->jmap_client = std::make_shared<jmap::JmapClientOptions>(options);
    add_row(kAccount, "fastmail");
    // What the account's sync task publishes: the scripted server takes the token "good".
    state_->sync->account_credentials.lock()->insert_or_assign(
        kAccount, std::make_shared<sync::PasswordCredential>("good"));
  }
  void add_row(std::int64_t id, std::string_view service) {
    execute("INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES (" +
            std::to_string(id) + ", 'L', 'me" + std::to_string(id) + "@example.org', '" +
            std::string(service) + "', 'g', 1, 1)");
  }
  // The extra text follows the session object directly, so it is either empty or starts with a
  // comma. The same holds for account_args().
  void script(const std::string& extra) {
    peer_.script(R"({"session":)" + masked_session() + extra + "}");
  }
  std::string account_args(const std::string& more = "") {
    return R"({"accountId":1)" + more + "}";
  }
  // Counts method calls alone. Fetching the session is a request as well, so a test that allows a
  // connection but no call can't just expect an empty list of requests.
  std::size_t api_requests() {
    std::size_t n = 0;
    for (const std::string& request : peer_.requests())
      if (request.find("/jmap/api") != std::string::npos) ++n;
    return n;
  }
  std::string stored() { return ok("list_masked", account_args()); }

  peers::JmapPeer peer_;
};

TEST_F(MaskedCommands, RefreshCreateAndChangeFollowTheService) {
  script(std::string(R"(,"masked":)") + kAddresses);
  // Empty although the peer already has three addresses: listing doesn't ask the service.
  EXPECT_EQ(stored(), "[]");
  // Deleted addresses are kept but not listed; dated ones first.
  const std::string refreshed = ok("refresh_masked", account_args());
  EXPECT_EQ(refreshed,
            R"([{"id":"m1","email":"shop.x1@masked.example","state":"enabled",)"
            R"("description":"Shop","forDomain":"shop.example","createdAt":"2024-03-01T10:00:00Z",)"
            R"("lastMessageAt":null},{"id":"m3","email":"Bank.x3@masked.example",)"
            R"("state":"disabled","description":"Bank","forDomain":"","createdAt":null,)"
            R"("lastMessageAt":null}])");
  // Of the three fetched addresses two were listed above; the third, m2, is here.
  EXPECT_EQ(count("SELECT count(*) FROM masked_addresses WHERE state = 'deleted'"), 1);
  // Every call names the masked-address account and capability.
  const std::string last = peer_.requests().back();
  // The backslashes are part of the searched text, because the peer's record of a request holds
  // the body with its quotes escaped.
  EXPECT_NE(last.find(R"(\"accountId\":\"M1\")"), std::string::npos) << last;
  EXPECT_NE(last.find(std::string(jmap::kMaskedCapability)), std::string::npos) << last;

  const std::string made = ok("create_masked", account_args(R"(,"description":"  News  ")"));
  EXPECT_NE(made.find(R"("state":"enabled","description":"News")"), std::string::npos) << made;
  EXPECT_NE(stored().find("News"), std::string::npos);

  EXPECT_EQ(ok("set_masked_state", account_args(R"(,"id":"m1","to":"disabled")")), "null");
  // Looks at the table itself, since the command's "null" says nothing about what was stored.
  EXPECT_EQ(count("SELECT count(*) FROM masked_addresses WHERE remote_id = 'm1' AND "
                  "state = 'disabled'"),
            1);
  EXPECT_EQ(ok("set_masked_state", account_args(R"(,"id":"m3","to":"deleted")")), "null");
  EXPECT_EQ(stored().find("m3"), std::string::npos);
  // The service agrees with the store.
  EXPECT_EQ(ok("refresh_masked", account_args()).find("m3"), std::string::npos);
}

TEST_F(MaskedCommands, AnUnusableListLeavesTheStoredAddresses) {
  script(std::string(R"(,"masked":)") + kAddresses);
  ok("refresh_masked", account_args());
  const std::string before = stored();
  // Three ways to be unusable: no list at all, a list that is an object, and a good list under
  // another method's name. Reading any of them as an empty list would wipe the stored addresses.
  for (const char* reply : {R"({"args":{"state":"x"}})", R"({"args":{"list":{}}})",
                            R"({"name":"Other","args":{"list":[]}})"}) {
    SCOPED_TRACE(reply);
    script(std::string(R"(,"api":{"MaskedEmail/get":[)") + reply + "]}");
    EXPECT_EQ(failure("refresh_masked", account_args()), "Something went wrong. Try again.");
    EXPECT_EQ(stored(), before);
  }
  // An empty list from the service is the service's word: no addresses.
  script(R"(,"api":{"MaskedEmail/get":[{"args":{"list":[]}}]})");
  EXPECT_EQ(ok("refresh_masked", account_args()), "[]");
}

TEST_F(MaskedCommands, ChecksComeBeforeAnyRequest) {
  add_row(2, "imap");
  script("");
  // Account 2 has no credential either, so this sentence also shows that the service is checked
  // before the credential.
  EXPECT_EQ(failure("refresh_masked", R"({"accountId":2})"),
            "This account doesn't offer masked email.");
  add_row(3, "fastmail");
  // The right service but no published credential, so the failure is about signing in.
  EXPECT_EQ(failure("create_masked", R"({"accountId":3,"description":""})"),
            "This account needs you to sign in again.");
  EXPECT_EQ(failure("set_masked_state", R"({"accountId":9,"id":"m1","to":"enabled"})"),
            "That account has been removed.");
  // Account 1 would pass every account check, so the unknown state name alone ends this call. Only
  // the argument's name is looked for, which leaves the wording free.
  EXPECT_NE(failure("set_masked_state", account_args(R"(,"id":"m1","to":"asleep")")).find("to"),
            std::string::npos);
  // Covers the four failures above together, so a new case that connects belongs after this line.
  EXPECT_TRUE(peer_.requests().empty());

  // A session without the capability: no method call.
  peer_.script(R"({"session":)" + peers::JmapPeer::default_session() + "}");
  // The peer's plain session opens with the good token, so the failure comes from the capability
  // check and not from the connection.
  EXPECT_EQ(failure("refresh_masked", account_args()), "Sign in again and allow masked email.");
  EXPECT_EQ(api_requests(), 0u);
}

TEST_F(MaskedCommands, RefusalsReachTheUserAsSentences) {
  // The replies are used up in order, one for each command below: three creations, then two state
  // changes. Adding or moving a command shifts the reply of every later one.
  script(R"(,"api":{"MaskedEmail/set":[
      {"args":{"notCreated":{"new":{"type":"rateLimit"}}}},
      {"args":{"notCreated":{"new":{"type":"forbidden","description":"Not on your plan."}}}},
      {"args":{"created":{}}},
      {"args":{"notUpdated":{"m1":null}}},
      {"error":{"type":"serverFail"}}]})");
  EXPECT_EQ(failure("create_masked", account_args(R"(,"description":"a")")),
            "That's a lot of new addresses at once. Try again later.");
  // The service's own description is shown as it stands, whereas the rateLimit refusal before it,
  // which has none, gets a sentence of the application's.
  EXPECT_EQ(failure("create_masked", account_args(R"(,"description":"a")")), "Not on your plan.");
  // A reply that reports neither the new address nor a refusal counts as a failure, since there is
  // no row to store.
  EXPECT_EQ(failure("create_masked", account_args(R"(,"description":"a")")),
            "Something went wrong. Try again.");
  // The null under notUpdated still means a refusal: being named there is enough, even without a
  // reason.
  EXPECT_EQ(failure("set_masked_state", account_args(R"(,"id":"m1","to":"enabled")")),
            "Something went wrong. Try again.");
  EXPECT_EQ(failure("set_masked_state", account_args(R"(,"id":"m1","to":"enabled")")),
            "Something went wrong. Try again.");
  // None of the three failed creations left a row behind.
  EXPECT_EQ(stored(), "[]");
}

}  // namespace
}  // namespace envelark::app

// An account's sync task from its stored row and secret to mail in the store, against Dovecot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app-connect/task_on_dovecot.h"
#include "base/locked.h"
#include "mail-auth/client.h"
#include "mail-store/json_columns.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "mail-sync/test_support.h"
#include "net/test_support.h"
#include "oauth_peer.h"
#include "peers.h"
#include "platform/memory_credentials.h"
#include "provider-imap/peer_mailbox.h"
#include "provider-imap/test_support.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;

class AccountTaskOnDovecot : public testing::TaskOnDovecot {
 protected:
  explicit AccountTaskOnDovecot(peers::Dovecot::Options options = {})
      : TaskOnDovecot(std::move(options)) {
    for (const auto* id : {"one", "two", "three"}) {
      dovecot_.save("alice", "INBOX",
                    std::string("From: ann@example.org\r\nSubject: ") + id + "\r\nMessage-ID: <" +
                        id + "@example.org>\r\n\r\nHello.\r\n");
    }
  }
};

TEST_F(AccountTaskOnDovecot, SyncsTheAccountFromItsStoredPassword) {
  ASSERT_TRUE(save_password(*credentials_, 1, "secret"));
  run_task([this] {
    return status() == SyncStatus::Kind::UpToDate && scalar("SELECT count(*) FROM messages") == 3;
  });
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 3);
  EXPECT_EQ(status(), SyncStatus::Kind::UpToDate);
  EXPECT_EQ(shared_host_->account_wakers.lock()->count(1), 1u);
}

// Milliseconds since `start`, shown with the test's results.
void report_wait(const char* what, std::chrono::steady_clock::time_point start) {
  const long long waited = (std::chrono::steady_clock::now() - start) / 1ms;
  ::testing::Test::RecordProperty(what, std::to_string(waited));
  std::printf("%s: %lld ms\n", what, waited);
}

// With the task up to date and idling, another client's changes reach the store through the
// IDLE watch, long before the round timer (15 minutes) would bring them.
TEST_F(AccountTaskOnDovecot, AnotherClientsChangesArriveThroughIdle) {
  ASSERT_TRUE(save_password(*credentials_, 1, "secret"));
  RunningTask task(shared_host_);
  // The second round follows the first IDLE's acceptance: from then on the watch is running.
  ASSERT_TRUE(eventually([this] { return up_to_date_records() >= 2; }, 20s));
  ASSERT_EQ(stored(), 3);

  struct Change {
    const char* name;
    std::vector<std::string> doveadm;  // empty: a new message is saved instead
    std::string arrived;               // a query that gives 1 once the store has it
  };
  const std::vector<Change> changes = {
      {"new_mail_ms", {}, "SELECT count(*) FROM messages WHERE subject = 'four'"},
      {"flag_change_ms",
       {"flags", "add", "-u", "alice", "\\Seen \\Flagged", "mailbox", "INBOX", "header", "Subject",
        "one"},
       "SELECT count(*) FROM messages WHERE subject = 'one' AND unread = 0 AND flagged = 1"},
      {"expunge_ms",
       {"expunge", "-u", "alice", "mailbox", "INBOX", "header", "Subject", "two"},
       "SELECT count(*) = 0 FROM messages WHERE subject = 'two'"},
  };
  for (const Change& change : changes) {
    const auto start = std::chrono::steady_clock::now();
    if (change.doveadm.empty()) {
      dovecot_.save("alice", "INBOX",
                    "From: ann@example.org\r\nSubject: four\r\nMessage-ID: "
                    "<four@example.org>\r\n\r\nHello.\r\n");
    } else {
      ASSERT_EQ(dovecot_.doveadm(change.doveadm), 0) << change.name;
    }
    EXPECT_TRUE(eventually([&] { return scalar(change.arrived) == 1; }, 20s)) << change.name;
    report_wait(change.name, start);
  }
  EXPECT_TRUE(task.stop());
  EXPECT_EQ(stored(), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE subject = 'three' AND unread = 1 AND "
                   "flagged = 0"),
            1);
  std::string four;
  {
    auto writer = host_.writer->lock();
    auto select = writer->prepare("SELECT remote_id FROM messages WHERE subject = 'four'");
    if (select.step()) four = select.column_text(0);
  }
  EXPECT_EQ(*announced_.lock(), std::vector<std::string>{four});
}

// The server goes away in the middle of a first sync: the account is Offline with the trouble
// named, and once the server is back the task carries on by itself after its back-off and
// stores every message once. Gone again while the account idles, it is back at a wake.
TEST_F(AccountTaskOnDovecot, AServerGoneAndBackIsCaughtUpWith) {
  constexpr int kDelivered = 2000;
  constexpr std::int64_t kTotal = kDelivered + 3;
  dovecot_.deliver("alice", "INBOX", imap::numbered_range(1, kDelivered));
  ASSERT_TRUE(save_password(*credentials_, 1, "secret"));
  RunningTask task(shared_host_);
  ASSERT_TRUE(eventually([this] { return stored() >= 400; }, 30s));
  dovecot_.stop();
  ASSERT_TRUE(eventually([this] { return status() == SyncStatus::Kind::Offline; }, 20s));
  const std::string reason = full_status()->reason.detail();
  const std::int64_t held = stored();
  EXPECT_LT(held, kTotal) << "the first sync was over before the server went";
  EXPECT_FALSE(reason.empty());
  RecordProperty("offline_reason", reason);
  std::printf("offline with %lld of %lld stored: %s\n", static_cast<long long>(held),
              static_cast<long long>(kTotal), reason.c_str());

  const std::size_t rounds = up_to_date_records();
  dovecot_.start();
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [this] { return status() == SyncStatus::Kind::UpToDate && stored() == kTotal; }, 60s));
  report_wait("back_by_itself_ms", back);

  // Idling after the round that follows the first IDLE's acceptance, the account loses the
  // server again.
  ASSERT_TRUE(eventually([&] { return up_to_date_records() >= rounds + 2; }, 20s));
  dovecot_.stop();
  ASSERT_TRUE(eventually([this] { return status() == SyncStatus::Kind::Offline; }, 20s));
  EXPECT_FALSE(full_status()->reason.detail().empty());
  dovecot_.start();
  back = std::chrono::steady_clock::now();
  wake_account_sync(*shared_host_, 1);
  ASSERT_TRUE(eventually([this] { return status() == SyncStatus::Kind::UpToDate; }, 20s));
  report_wait("back_at_a_wake_ms", back);
  EXPECT_TRUE(task.stop());

  testing::expect_stored_once(*host_.writer->lock(), kTotal);
  // What a first sync finds is no news, however often it was cut short.
  EXPECT_TRUE(announced_.lock()->empty());
}

TEST_F(AccountTaskOnDovecot, WithoutItsSecretTheAccountNeedsASignIn) {
  run_task([this] { return status() == SyncStatus::Kind::SignInNeeded; });
  EXPECT_EQ(status(), SyncStatus::Kind::SignInNeeded);
  ASSERT_TRUE(save_password(*credentials_, 1, "wrong"));
  run_task([this] { return status() == SyncStatus::Kind::SignInNeeded; });
  EXPECT_EQ(status(), SyncStatus::Kind::SignInNeeded);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 0);
}

// A Google-style account: no servers of its own, its grant in the credential store, access
// tokens from the authorization server, XOAUTH2 at a Dovecot that asks that server about them.
// Started before the Dovecot that is told its address.
struct WithOAuthServer {
  peers::OAuthServer oauth_;
};

class OAuthAccountOnDovecot : protected WithOAuthServer, public AccountTaskOnDovecot {
 protected:
  OAuthAccountOnDovecot() : AccountTaskOnDovecot(dovecot_options()) {
    run_sql(
        "UPDATE accounts SET service = 'google', address = 'alice', servers = NULL WHERE id = 1");
    auth::OAuthProvider entry;
    entry.name = "Local";
    entry.issuer = oauth_.base_url();
    entry.endpoint_bases = {oauth_.base_url()};
    entry.redirect_uri = "http://127.0.0.1/local/callback";
    entry.scope = entry.mail_scope = "mail";
    host_.google = auth::ServicePreset{dovecot_.imap_address(),
                                       auth::build_auth_http_client(entry, oauth_.ca_file())};
    host_.google_smtp = "smtp://127.0.0.1:1";
  }
  peers::Dovecot::Options dovecot_options() {
    peers::Dovecot::Options options;
    options.oauth =
        peers::Dovecot::OAuthIntrospection{oauth_.introspection_url(), oauth_.ca_file()};
    return options;
  }
  std::size_t token_requests() const {
    std::size_t count = 0;
    for (const auto& request : oauth_.requests()) count += request.path == "/token";
    return count;
  }
  bool synced() {
    return status() == SyncStatus::Kind::UpToDate && scalar("SELECT count(*) FROM messages") == 3;
  }
};

TEST_F(OAuthAccountOnDovecot, SyncsWithTokensFromTheStoredGrant) {
  const auto issued = oauth_.issue_token("alice", "mail");
  const Grant grant{"control", issued.refresh_token, "mail"};
  ASSERT_TRUE(save_grant(*credentials_, 1, grant));
  run_task([this] { return synced(); });
  EXPECT_TRUE(synced());
  EXPECT_EQ(token_requests(), 1u);
  // The server rotated the refresh token; the store holds the new one.
  auto stored = load_account_secret(*credentials_, 1);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(std::holds_alternative<Grant>(*stored));
  EXPECT_NE(std::get<Grant>(*stored).refresh_token, grant.refresh_token);
  EXPECT_EQ(shared_host_->account_credentials.lock()->count(1), 1u);
}

TEST_F(OAuthAccountOnDovecot, AFreshSignInsTokenIsUsedWithoutARefresh) {
  const auto issued = oauth_.issue_token("alice", "mail");
  ASSERT_TRUE(save_grant(*credentials_, 1, {"control", issued.refresh_token, "mail"}));
  run_task([this] { return synced(); },
           auth::BearerToken{issued.access_token, auth::TokenClock::now() + 1h});
  EXPECT_TRUE(synced());
  EXPECT_EQ(token_requests(), 0u);
}

// Hands out a new token at every call, as a grant does whose tokens run out within the life of
// a session.
class FreshTokens final : public AccountCredential {
 public:
  explicit FreshTokens(const peers::OAuthServer& oauth) : oauth_(oauth) {}
  asio::awaitable<SyncResult<std::string>> access_token() override {
    ++handed_out;
    co_return oauth_.issue_token("alice", "mail").access_token;
  }
  asio::awaitable<void> forget_access_token() override { co_return; }
  int handed_out = 0;

 private:
  const peers::OAuthServer& oauth_;
};

// A session's reconnection and its watcher's connection sign in with the credential's current
// token, not the one the session was opened with.
TEST_F(OAuthAccountOnDovecot, EverySignInOfASessionTakesTheCurrentToken) {
  store::AccountRow row;
  row.address = "alice";
  row.service = store::Service::Google;
  auto provider = app::account_imap_provider(host_, row);
  ASSERT_TRUE(provider);
  auto credential = std::make_shared<FreshTokens>(oauth_);
  ConnectAccount connect = app::connect_imap_account(*provider, credential, host_.writer, 1);
  asio::io_context io;
  auto first = imap::run_until_done(io, credential->access_token());
  ASSERT_TRUE(first);
  auto connected = imap::run_until_done(io, connect(*first));
  ASSERT_TRUE(connected) << connected.error().text();
  MailProvider& session = *connected->provider;
  ASSERT_TRUE(imap::run_until_done(io, session.list_remote_folders()));

  // The first token runs out, and the server drops the connection: the operation under way
  // fails, the next one reconnects.
  oauth_.revoke(*first);
  dovecot_.kick("alice");
  (void)imap::run_until_done(io, session.list_remote_folders());
  auto again = imap::run_until_done(io, session.list_remote_folders());
  EXPECT_TRUE(again) << again.error().text();
  auto watch = imap::run_until_done(io, session.watch());
  EXPECT_TRUE(watch) << watch.error().text();
  EXPECT_EQ(credential->handed_out, 3);
}

TEST_F(OAuthAccountOnDovecot, ARevokedGrantNeedsASignInAndIsForgotten) {
  const auto issued = oauth_.issue_token("alice", "mail");
  ASSERT_TRUE(save_grant(*credentials_, 1, {"control", issued.refresh_token, "mail"}));
  oauth_.revoke(issued.refresh_token);
  // The sign-in's token is revoked too: the task forgets it, the refresh is refused for good.
  run_task([this] { return status() == SyncStatus::Kind::SignInNeeded; },
           auth::BearerToken{issued.access_token, auth::TokenClock::now() + 1h});
  EXPECT_EQ(status(), SyncStatus::Kind::SignInNeeded);
  EXPECT_FALSE(load_account_secret(*credentials_, 1));
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 0);

  // A password where a grant belongs is no credential for a Google account.
  ASSERT_TRUE(save_password(*credentials_, 1, "secret"));
  run_task([this] { return status() == SyncStatus::Kind::SignInNeeded; });
  EXPECT_EQ(status(), SyncStatus::Kind::SignInNeeded);
  EXPECT_EQ(token_requests(), 1u);
}

}  // namespace
}  // namespace envelark::sync

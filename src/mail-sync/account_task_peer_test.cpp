// An account's sync task from its stored row and secret to mail in the store, against Dovecot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mail-auth/client.h"
#include "mail-store/json_columns.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "mail-sync/test_support.h"
#include "net/test_support.h"
#include "oauth_peer.h"
#include "peers.h"
#include "platform/memory_credentials.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;

class AccountTaskOnDovecot : public testing::EngineTest {
 protected:
  explicit AccountTaskOnDovecot(peers::Dovecot::Options options = {})
      : dovecot_(std::move(options)) {
    for (const auto* id : {"one", "two", "three"}) {
      dovecot_.save("alice", "INBOX",
                    std::string("From: ann@example.org\r\nSubject: ") + id + "\r\nMessage-ID: <" +
                        id + "@example.org>\r\n\r\nHello.\r\n");
    }
    const std::string servers =
        store::write_servers_json({dovecot_.imap_address(), "smtp://127.0.0.1:1", "alice"});
    auto writer = host_.writer->lock();
    writer->prepare("UPDATE accounts SET servers = ?1 WHERE id = 1").bind(1, servers).run();
    host_.credentials = credentials_;
  }
  std::optional<SyncStatus::Kind> status() {
    auto statuses = shared_host_->sync_statuses.lock();
    auto found = statuses->find(1);
    return found == statuses->end() ? std::nullopt : std::optional(found->second.kind);
  }
  // Runs the account's task until `done` holds (then stops it) or the task ends by itself.
  void run_task(const std::function<bool()>& done,
                std::optional<auth::BearerToken> initial_token = std::nullopt) {
    shared_host_->sync_statuses.lock()->clear();
    asio::io_context io;
    start_account_sync(shared_host_, io.get_executor(), 1, std::move(initial_token));
    std::atomic<bool> finished = false;
    std::jthread watcher([&] {
      for (int i = 0; i < 400 && !finished; ++i) {
        if (done()) break;
        std::this_thread::sleep_for(50ms);
      }
      stop_account_sync(*shared_host_, 1);
    });
    EXPECT_TRUE(net::run_on_threads(io, 2, 30s)) << "the task didn't stop";
    finished = true;
  }

  peers::Dovecot dovecot_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  // The task keeps the host alive; this one shares the fixture's.
  std::shared_ptr<SyncHost> shared_host_{std::shared_ptr<SyncHost>{}, &host_};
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

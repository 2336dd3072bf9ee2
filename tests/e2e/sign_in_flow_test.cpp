// The whole sign-in as a person goes through it, under Xvfb: the sign-in window shows the local
// authorization server's page, the form is submitted, the redirect is caught and the code
// exchanged; the grant goes to a real keyring and the account syncs from Dovecot with XOAUTH2,
// refreshes its token when it runs out, and needs a new sign-in once the grant is revoked.
#include <glib.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "app-connect/account_connect.h"
#include "mail-auth/sign_in.h"
#include "mail-store/schema.h"
#include "mail-store/test_support.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "oauth_peer.h"
#include "peers.h"
#include "platform/credentials.h"
#include "platform/shell.h"

namespace envelark {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRedirect = "http://127.0.0.1/local/callback";
constexpr const char* kClient = "envelark-test";

// Runs the main loop until `done`, running `script` in the sign-in window now and then.
bool pump_until(platform::Shell& shell, const std::function<bool()>& done,
                const std::string& script = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  auto next_script = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!script.empty() && std::chrono::steady_clock::now() >= next_script) {
      shell.run_script_in_window(auth::kSignInWindow, script);
      next_script += 300ms;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SignInFlow : public ::testing::Test {
 protected:
  SignInFlow() {
    oauth_.add_client(kClient, {kRedirect});
    peers::OAuthServer::Options options;
    options.user = "alice";
    oauth_.set_options(options);
    for (const char* id : {"one", "two"})
      dovecot_.save("alice", "INBOX",
                    std::string("From: ann@example.org\r\nSubject: ") + id + "\r\nMessage-ID: <" +
                        id + "@example.org>\r\n\r\nHello.\r\n");

    auth::OAuthProvider entry;
    entry.name = "Local";
    entry.issuer = oauth_.base_url();
    entry.endpoint_bases = {oauth_.base_url()};
    entry.redirect_uri = kRedirect;
    entry.scope = "mail offline_access";
    entry.mail_scope = "mail";
    entry.client = auth::ClientCredentials{kClient, std::nullopt};
    preset_ = auth::ServicePreset{dovecot_.imap_address(),
                                  auth::build_auth_http_client(entry, oauth_.ca_file())};

    sign_in_host_->shell = shell_.get();
    sign_in_host_->trusted_certificate_file = oauth_.cert_file();
    sign_in_host_->trusted_host = "127.0.0.1";
  }
  ~SignInFlow() override {
    // A sign-in still waiting for its window must not keep the test from ending; the window
    // goes before the runtime its sign-in would be told on.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    shell_.reset();
  }

  std::expected<auth::SignedIn, std::string> sign_in(const std::string& script) {
    auto future = asio::co_spawn(
        io_, auth::sign_in(sign_in_host_, store::Service::Google, preset_, std::nullopt),
        asio::use_future);
    const bool ended = pump_until(
        *shell_, [&] { return future.wait_for(0s) == std::future_status::ready; }, script);
    if (!ended) {
      std::string asked;
      for (const auto& request : oauth_.requests())
        asked += request.method + " " + request.path + "\n";
      ADD_FAILURE() << "the sign-in didn't end; the server was asked:\n" << asked;
      return std::unexpected(std::string("timed out"));
    }
    pump_until(*shell_, [&] { return shell_->find_window(auth::kSignInWindow) == nullptr; });
    return future.get();
  }

  std::size_t token_requests() const {
    std::size_t count = 0;
    for (const auto& request : oauth_.requests()) count += request.path == "/token";
    return count;
  }

  // The sync host of a program with one Google account (id 1), its secrets in the keyring.
  std::shared_ptr<sync::SyncHost> sync_host() {
    auto host = std::make_shared<sync::SyncHost>();
    host->writer =
        std::make_shared<sync::StoreWriter>(std::move(store::open_store(dir_ / "mail.db").writer));
    host->sync_log = dir_ / "sync.log";
    host->emit = [](std::string_view, std::string_view) {};
    host->credentials = keyring_;
    host->connect_account = app::account_connection;
    host->google = preset_;
    host->google_smtp = "smtp://127.0.0.1:1";
    host->writer->lock()->execute_batch(
        "INSERT OR IGNORE INTO accounts (id, label, address, service, glyph, hue, chroma) "
        "VALUES (1, 'Alice', 'alice', 'google', 'a', 245, 0.14)");
    return host;
  }
  std::optional<sync::SyncStatus::Kind> status(sync::SyncHost& host) {
    auto statuses = host.sync_statuses.lock();
    auto found = statuses->find(1);
    return found == statuses->end() ? std::nullopt : std::optional(found->second.kind);
  }
  std::int64_t messages(sync::SyncHost& host) {
    auto writer = host.writer->lock();
    return store::testing::scalar_int(*writer, "SELECT count(*) FROM messages");
  }
  // Runs the account's task until `done`, then stops it.
  bool run_task(const std::shared_ptr<sync::SyncHost>& host, const std::function<bool()>& done,
                std::optional<auth::BearerToken> initial = std::nullopt) {
    host->sync_statuses.lock()->clear();
    sync::start_account_sync(host, io_.get_executor(), 1, std::move(initial));
    bool reached = false;
    for (int i = 0; i < 600 && !reached; ++i) {
      reached = done();
      if (!reached) std::this_thread::sleep_for(50ms);
    }
    sync::stop_account_sync(*host, 1);
    std::this_thread::sleep_for(200ms);
    return reached;
  }

  std::unique_ptr<platform::Shell> shell_ = platform::create_shell({});
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io_.run(); });
    return threads;
  }();
  peers::OAuthServer oauth_;
  peers::Dovecot dovecot_{peers::Dovecot::Options{
      {{"alice", "secret"}},
      true,
      peers::Dovecot::OAuthIntrospection{oauth_.introspection_url(), oauth_.ca_file()}}};
  store::testing::TempDir dir_;
  std::shared_ptr<platform::CredentialStore> keyring_ = platform::secret_service_store();
  std::optional<auth::ServicePreset> preset_;
  std::shared_ptr<auth::SignInHost> sign_in_host_ = std::make_shared<auth::SignInHost>();
};

// Pressed once per page, as a person would: a second press would send a second form.
constexpr const char* kAllow =
    "if (!window.pressed && document.getElementById('allow')) {"
    " window.pressed = true; document.getElementById('allow').click(); }";

TEST_F(SignInFlow, SignsInSyncsRefreshesAndNeedsASignInAfterRevocation) {
  auto signed_in = sign_in(kAllow);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->address, "alice");
  EXPECT_EQ(signed_in->grant.client_id, kClient);
  EXPECT_FALSE(signed_in->grant.refresh_token.empty());
  // The redirect target was caught in the window, never requested.
  for (const auto& request : oauth_.requests()) EXPECT_NE(request.path, "/local/callback");
  const std::size_t after_sign_in = token_requests();

  ASSERT_TRUE(sync::save_grant(*keyring_, 1, signed_in->grant));
  auto stored = sync::load_account_secret(*keyring_, 1);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(std::get<sync::Grant>(*stored), signed_in->grant);

  // The sign-in's own token opens the first connection.
  auto host = sync_host();
  EXPECT_TRUE(run_task(
      host,
      [&] { return status(*host) == sync::SyncStatus::Kind::UpToDate && messages(*host) == 2; },
      signed_in->access));
  EXPECT_EQ(token_requests(), after_sign_in);

  // Once it has run out, the task asks for a new one with the stored grant and goes on.
  auth::BearerToken expired = signed_in->access;
  expired.expires_at = auth::TokenClock::now();
  EXPECT_TRUE(run_task(
      host, [&] { return status(*host) == sync::SyncStatus::Kind::UpToDate; }, expired));
  EXPECT_EQ(token_requests(), after_sign_in + 1);
  stored = sync::load_account_secret(*keyring_, 1);
  ASSERT_TRUE(stored);
  const sync::Grant renewed = std::get<sync::Grant>(*stored);
  EXPECT_NE(renewed.refresh_token, signed_in->grant.refresh_token);  // rotated and kept

  // Revoked: the next start needs a new sign-in, and the dead grant leaves the keyring.
  oauth_.revoke(renewed.refresh_token);
  EXPECT_TRUE(
      run_task(host, [&] { return status(*host) == sync::SyncStatus::Kind::SignInNeeded; }));
  EXPECT_EQ(provider::SyncError::needs_sign_in().display_text(),
            "This account needs you to sign in again.");
  EXPECT_FALSE(sync::load_account_secret(*keyring_, 1));
}

TEST_F(SignInFlow, ARefusalAndAClosedWindowEndTheSignIn) {
  auto refused = sign_in(
      "if (!window.pressed && document.getElementById('deny')) {"
      " window.pressed = true; document.getElementById('deny').click(); }");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Local didn't let Envelark in")) << refused.error();

  // Closed before anything was submitted: "cancelled", and nothing was exchanged.
  const std::size_t before = token_requests();
  auto future = asio::co_spawn(
      io_, auth::sign_in(sign_in_host_, store::Service::Google, preset_, std::nullopt),
      asio::use_future);
  ASSERT_TRUE(
      pump_until(*shell_, [&] { return shell_->find_window(auth::kSignInWindow) != nullptr; }));
  auth::cancel_sign_in(*shell_);
  ASSERT_TRUE(
      pump_until(*shell_, [&] { return future.wait_for(0s) == std::future_status::ready; }));
  auto cancelled = future.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
  EXPECT_EQ(token_requests(), before);
}

}  // namespace
}  // namespace envelark

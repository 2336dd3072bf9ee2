// An account's sync task from its stored row and secret to mail in the store, against Dovecot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mail-store/json_columns.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "mail-sync/test_support.h"
#include "net/test_support.h"
#include "peers.h"
#include "platform/memory_credentials.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;

class AccountTaskOnDovecot : public testing::EngineTest {
 protected:
  AccountTaskOnDovecot() {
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
  void run_task(const std::function<bool()>& done) {
    shared_host_->sync_statuses.lock()->clear();
    asio::io_context io;
    start_account_sync(shared_host_, io.get_executor(), 1);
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

}  // namespace
}  // namespace envelark::sync

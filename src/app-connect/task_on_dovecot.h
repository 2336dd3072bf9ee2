// Account 1's sync task run against a Dovecot of its own, for the tests that follow mail from
// the server through the engine into the store.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app-connect/account_connect.h"
#include "base/locked.h"
#include "mail-store/json_columns.h"
#include "mail-sync/account_task.h"
#include "mail-sync/test_support.h"
#include "net/test_support.h"
#include "peers.h"
#include "platform/memory_credentials.h"

namespace envelark::sync::testing {

class TaskOnDovecot : public EngineTest {
 protected:
  explicit TaskOnDovecot(peers::Dovecot::Options options = {}) : dovecot_(std::move(options)) {
    const std::string servers =
        store::write_servers_json({dovecot_.imap_address(), "smtp://127.0.0.1:1", "alice"});
    auto writer = host_.writer->lock();
    writer->prepare("UPDATE accounts SET servers = ?1 WHERE id = 1").bind(1, servers).run();
    host_.credentials = credentials_;
    host_.connect_account = app::account_connection;
    host_.notify_new_mail = [this](std::int64_t, std::vector<std::string> ids) {
      auto announced = announced_.lock();
      announced->insert(announced->end(), ids.begin(), ids.end());
    };
  }
  std::optional<SyncStatus> full_status() {
    auto statuses = shared_host_->sync_statuses.lock();
    auto found = statuses->find(1);
    return found == statuses->end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<SyncStatus::Kind> status() {
    auto found = full_status();
    return found ? std::optional(found->kind) : std::nullopt;
  }
  // The account's task, run on two threads of its own from construction until stop() (or the
  // end of the test).
  class RunningTask {
   public:
    RunningTask(const std::shared_ptr<SyncHost>& host,
                std::optional<auth::BearerToken> initial_token = std::nullopt)
        : host_(host) {
      start_account_sync(host, io_.get_executor(), 1, std::move(initial_token));
      runner_ = std::jthread([this] {
        finished_in_time_ = net::run_on_threads(io_, 2, std::chrono::seconds(120));
        ended_ = true;
      });
    }
    ~RunningTask() { stop(); }
    // True once the task has ended, by itself or stopped.
    bool ended() const { return ended_; }
    // Stops the task; false when it didn't end in time.
    bool stop() {
      stop_account_sync(*host_, 1);
      if (runner_.joinable()) runner_.join();
      return finished_in_time_;
    }

   private:
    std::shared_ptr<SyncHost> host_;
    asio::io_context io_;
    std::atomic<bool> ended_ = false;
    bool finished_in_time_ = false;
    std::jthread runner_;
  };
  // Polls `done` until it holds (true) or `limit` has passed (false).
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Runs the account's task until `done` holds (then stops it) or the task ends by itself.
  void run_task(const std::function<bool()>& done,
                std::optional<auth::BearerToken> initial_token = std::nullopt) {
    shared_host_->sync_statuses.lock()->clear();
    RunningTask task(shared_host_, std::move(initial_token));
    eventually([&] { return task.ended() || done(); }, std::chrono::seconds(20));
    EXPECT_TRUE(task.stop()) << "the task didn't stop";
  }
  // The rounds that have ended up to date so far, by the sync log.
  std::size_t up_to_date_records() {
    const std::string log = peers::read_file(host_.sync_log.string());
    std::size_t count = 0;
    for (auto at = log.find("account 1: UpToDate"); at != std::string::npos;
         at = log.find("account 1: UpToDate", at + 1)) {
      ++count;
    }
    return count;
  }
  std::int64_t stored() { return scalar("SELECT count(*) FROM messages"); }

  peers::Dovecot dovecot_;
  // The remote ids handed over as new mail, in order.
  Locked<std::vector<std::string>> announced_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  // The task keeps the host alive; this one shares the fixture's.
  std::shared_ptr<SyncHost> shared_host_{std::shared_ptr<SyncHost>{}, &host_};
};

}  // namespace envelark::sync::testing

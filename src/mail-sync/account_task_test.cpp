// The supervision of an account's sync over scripted connections and a real store.
#include "mail-sync/account_task.h"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <deque>
#include <future>
#include <thread>

#include "mail-auth/token_cache.h"
#include "mail-store/queue.h"
#include "mail-sync/credentials.h"
#include "mail-sync/test_support.h"
#include "platform/memory_credentials.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;

class CountingCredential final : public AccountCredential {
 public:
  asio::awaitable<SyncResult<std::string>> access_token() override {
    co_return "token-" + std::to_string(forgotten);
  }
  asio::awaitable<void> forget_access_token() override {
    ++forgotten;
    co_return;
  }
  int forgotten = 0;
};

class AccountTask : public testing::EngineTest {
 protected:
  AccountTask() {
    provider_.folders = {{"INBOX", "Inbox", store::Role::Inbox}};
    host_.emit = [this](std::string_view name, std::string_view payload) {
      if (name == "sync-status") {
        statuses_.push_back(current_status());
        const SyncStatus status = host_.sync_statuses.lock()->at(1);
        if (status.kind == SyncStatus::Kind::Offline)
          offline_hosts_.push_back(status.reason.host());
      }
      events_.push_back({std::string(name), std::string(payload)});
    };
  }
  std::string current_status() {
    auto statuses = host_.sync_statuses.lock();
    const SyncStatus& status = statuses->at(1);
    std::string name(status_page_name(status.kind));
    return status.reason.detail().empty() ? name : name + " " + status.reason.detail();
  }
  // Each connection answers with the next outcome: a failure, or (none) the fake provider.
  ConnectAccount connector() {
    return [this](std::string token) -> asio::awaitable<SyncResult<ConnectedAccount>> {
      tokens_.push_back(token);
      std::optional<SyncError> outcome;
      if (!connections_.empty()) {
        outcome = connections_.front();
        connections_.pop_front();
      }
      if (outcome) {
        wake_.notify();  // cuts the back-off short: the test needn't wait it out
        co_return std::unexpected(*outcome);
      }
      co_return ConnectedAccount{std::make_unique<Borrowed>(provider_),
                                 [](const FolderIds&, std::vector<store::IncomingMessage>) {},
                                 {},
                                 "mail.example.com"};
    };
  }
  void supervise() {
    asio::io_context io;
    auto task = supervise_account(host_, 1, credential_, connector(), wake_, {1h, 2h});
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run_for(20s);
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "the task didn't end";
    future.get();
  }

  // The fake provider under a connection's ownership, which it doesn't have.
  class Borrowed final : public MailProvider {
   public:
    explicit Borrowed(MailProvider& inner) : inner_(inner) {}
    asio::awaitable<SyncResult<std::vector<RemoteFolder>>> list_remote_folders() override {
      return inner_.list_remote_folders();
    }
    asio::awaitable<SyncResult<std::string>> folder_mark() override { return inner_.folder_mark(); }
    asio::awaitable<SyncResult<std::vector<std::string>>> list_message_refs(
        std::optional<std::string> after, std::size_t wanted) override {
      return inner_.list_message_refs(std::move(after), wanted);
    }
    asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> fetch_messages(
        std::vector<std::string> ids) override {
      return inner_.fetch_messages(std::move(ids));
    }
    asio::awaitable<SyncResult<ChangeBatch>> folder_changes(std::string position) override {
      return inner_.folder_changes(std::move(position));
    }
    asio::awaitable<SyncResult<std::unique_ptr<WatchStream>>> watch() override {
      return inner_.watch();
    }
    asio::awaitable<SyncResult<std::string>> create_folder(std::string name) override {
      return inner_.create_folder(std::move(name));
    }
    asio::awaitable<SyncResult<std::string>> fetch_part(std::string key) override {
      return inner_.fetch_part(std::move(key));
    }
    asio::awaitable<SyncResult<void>> apply_op(store::MailOp op) override {
      return inner_.apply_op(std::move(op));
    }

   private:
    MailProvider& inner_;
  };

  net::WakeSignal wake_;
  CountingCredential credential_;
  std::deque<std::optional<SyncError>> connections_;
  std::vector<std::string> tokens_;
  std::vector<std::string> statuses_;
  std::vector<std::string> offline_hosts_;  // the server each Offline status names
};

TEST_F(AccountTask, ATokenRefusedTwiceEndsTheTaskForSignIn) {
  connections_ = {SyncError::needs_sign_in(), SyncError::needs_sign_in()};
  supervise();
  EXPECT_EQ(tokens_, (std::vector<std::string>{"token-0", "token-1"}));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"syncing", "sign-in-needed"}));
}

TEST_F(AccountTask, FailedConnectionsAreOfflineAndRetried) {
  // Offline twice, then a connection whose loop needs a sign-in without getting anywhere: one
  // reconnect with a fresh token, the same again, and the task ends.
  {
    auto writer = host_.writer->lock();
    store::enqueue_op(*writer, 1, store::SetRead{{"a"}, true}, 0);
  }
  provider_.apply_outcomes = {std::unexpected(SyncError::needs_sign_in()),
                              std::unexpected(SyncError::needs_sign_in())};
  connections_ = {SyncError::other("Couldn't reach the server"),
                  SyncError::other("Couldn't reach the server"), std::nullopt, std::nullopt};
  supervise();
  EXPECT_EQ(statuses_,
            (std::vector<std::string>{"syncing", "offline Couldn't reach the server", "syncing",
                                      "offline Couldn't reach the server", "syncing", "syncing",
                                      "syncing", "syncing", "sign-in-needed"}));
  EXPECT_EQ(tokens_, (std::vector<std::string>{"token-0", "token-0", "token-0", "token-1"}));
}

TEST_F(AccountTask, AFailedRunWaitsAndRunsAgainOnTheSameConnection) {
  provider_.folder_failure = SyncError::other("the mail server is busy");
  provider_.on_list = [this] {
    if (provider_.folder_listings == 1) wake_.notify();  // ends the run back-off at once
    if (provider_.folder_listings == 2) provider_.folder_failure.reset();
  };
  // The second run gets through its round, then its watch needs a sign-in: progress, so the
  // task reconnects; the next two connections are refused and it ends.
  provider_.make_watch = []() -> SyncResult<std::unique_ptr<WatchStream>> {
    return std::unexpected(SyncError::needs_sign_in());
  };
  connections_ = {std::nullopt, SyncError::needs_sign_in(), SyncError::needs_sign_in()};
  supervise();
  EXPECT_EQ(statuses_,
            (std::vector<std::string>{"syncing", "syncing", "offline the mail server is busy",
                                      "syncing", "up-to-date", "syncing", "sign-in-needed"}));
  EXPECT_EQ(tokens_, (std::vector<std::string>{"token-0", "token-1", "token-2"}));
  // A failure of the open session that named no server names the account's.
  EXPECT_EQ(offline_hosts_, std::vector<std::string>{"mail.example.com"});
}

TEST_F(AccountTask, AWatchRefusedAfterEveryGoodRoundIsTriedAgainLaterEachTimeNeverAtOnce) {
  // Every connection gets through its round, then its watch needs a sign-in (a push stream the
  // server keeps refusing). The retry with a fresh token goes at once, then the waits double:
  // connections at 0, 0, 150 ms and 450 ms; the next would be at 1050 ms. Waits that started
  // afresh each time would give eight within the second, and no wait at all thousands.
  provider_.make_watch = []() -> SyncResult<std::unique_ptr<WatchStream>> {
    return std::unexpected(SyncError::needs_sign_in());
  };
  asio::io_context io;
  auto task = supervise_account(host_, 1, credential_, connector(), wake_, {150ms, 1h});
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(1s);
  EXPECT_GE(tokens_.size(), 2u);
  EXPECT_LE(tokens_.size(), 5u);
  EXPECT_NE(future.wait_for(0s), std::future_status::ready) << "the task gave up";
}

asio::awaitable<void> at_once() { co_return; }

// A watch that ends as soon as it is asked for news.
class EndsAtOnce final : public WatchStream {
 public:
  asio::awaitable<std::optional<SyncResult<void>>> next() override { co_return std::nullopt; }
};

// The task's waits, on a clock of the test's own that moves only by the waits and by the length
// of each run of the loop. Each run's first round fails with `round`, or else its watch fails
// with `watch`, or else the watch ends at once (a clean end). After the last run every round
// needs a sign-in.
class AccountTaskWaits : public AccountTask {
 protected:
  struct Run {
    std::chrono::seconds lasts;
    std::optional<SyncError> round = std::nullopt;
    std::optional<SyncError> watch = std::nullopt;
  };
  std::vector<std::chrono::steady_clock::duration> waits(std::deque<Run> runs) {
    // A run begins at the first folder listing after the last one ended (a run may list more
    // than once) and ends at a failed listing or at its watch.
    provider_.on_list = [this, runs]() mutable {
      if (!run_) {
        run_ = runs.empty() ? Run{0s, SyncError::needs_sign_in()} : runs.front();
        if (!runs.empty()) runs.pop_front();
        now_ += run_->lasts;
      }
      provider_.folder_failure = run_->round;
      if (run_->round) run_.reset();
    };
    provider_.make_watch = [this]() -> SyncResult<std::unique_ptr<WatchStream>> {
      const std::optional<SyncError> failure = run_ ? run_->watch : std::nullopt;
      run_.reset();
      if (failure) return std::unexpected(*failure);
      return std::make_unique<EndsAtOnce>();
    };
    BackOff back_off{5s, 300s, [this] { return now_; },
                     [this](std::chrono::steady_clock::duration delay, net::WakeSignal&) {
                       waits_.push_back(delay);
                       now_ += delay;
                       return at_once();
                     }};
    // A wake of its own: the connector's wakes (which cut real waits short) would start rounds.
    net::WakeSignal wake;
    asio::io_context io;
    auto task = supervise_account(host_, 1, credential_, connector(), wake, std::move(back_off));
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run_for(20s);
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << "the task didn't end";
    return waits_;
  }

  std::chrono::steady_clock::time_point now_{};
  std::optional<Run> run_;
  std::vector<std::chrono::steady_clock::duration> waits_;
};

TEST_F(AccountTaskWaits, BackOffsStartAfreshAndAFloorKeepsTheTaskFromSpinning) {
  using Seconds = std::vector<std::chrono::steady_clock::duration>;
  const SyncError down = SyncError::other("Couldn't reach the server");
  const SyncError busy = SyncError::other("the mail server is busy");
  const SyncError sign_in = SyncError::needs_sign_in();
  const std::nullopt_t ok = std::nullopt;
  const struct {
    const char* what;
    std::deque<std::optional<SyncError>> connections;  // the last two refuse the token: the end
    std::deque<Run> runs;
    Seconds waits;
  } cases[] = {
      {"connections that keep failing wait ever longer, up to the longest wait",
       {down, down, down, down, down, down, down, down, down, sign_in, sign_in},
       {},
       {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s}},
      {"a connection that worked starts the connect back-off afresh",
       {down, down, ok, down, sign_in, sign_in},
       {{60s, ok, sign_in}},
       {5s, 10s, 5s}},
      {"a clean end of the loop starts the run back-off afresh",
       {ok, sign_in, sign_in},
       {{60s, busy}, {60s, busy}, {60s}, {60s, busy}},
       {5s, 10s, 5s}},
      {"a watch that ends at once is started again only after a growing floor, which a long "
       "run brings back down",
       {ok, sign_in, sign_in},
       {{0s}, {0s}, {0s}, {0s}, {0s}, {0s}, {0s}, {0s}, {600s}, {0s}},
       {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 5s}},
      {"a token refused after every good round: the first retry goes at once, later ones wait",
       {ok, ok, ok, ok, sign_in, sign_in},
       {{0s, ok, sign_in}, {0s, ok, sign_in}, {0s, ok, sign_in}, {0s, ok, sign_in}},
       {5s, 10s, 20s}},
  };
  for (const auto& c : cases) {
    waits_.clear();
    connections_ = c.connections;
    EXPECT_EQ(waits(c.runs), c.waits) << c.what;
    EXPECT_TRUE(connections_.empty()) << c.what;
  }
}

TEST(StoredGrantEvents, KeepRenewedGrantsAndDropOnlyTheRefusedOne) {
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  auto events = stored_grant_events(store, 7);
  const Grant older{"c", "R1", "mail"}, newer{"c", "R2", "mail"};
  EXPECT_EQ(testing::run_to_end(events->grant_renewed(older)), std::nullopt);
  ASSERT_TRUE(save_grant(*store, 7, newer));
  // A cache still holding the older grant must not delete the newer sign-in's.
  testing::run_to_end(events->grant_rejected(older));
  EXPECT_EQ(load_account_secret(*store, 7), Secret(newer));
  testing::run_to_end(events->grant_rejected(newer));
  EXPECT_FALSE(load_account_secret(*store, 7));
  // A password of an account is never taken for a grant to delete.
  ASSERT_TRUE(save_password(*store, 7, "pw"));
  testing::run_to_end(events->grant_rejected(newer));
  EXPECT_TRUE(load_account_secret(*store, 7));

  store->fail_with("The keyring is locked.");
  EXPECT_EQ(testing::run_to_end(events->grant_renewed(newer)), "The keyring is locked.");
}

// A removed account's task must leave nothing behind: it ends, and its status, credential and
// wake handle are gone for good, even though it was mid-wait between connection attempts.
TEST(ForgetAccountSync, EndsTheTaskAndClearsWhatItPublished) {
  store::testing::TempDir dir;
  auto host = std::make_shared<SyncHost>();
  host->writer =
      std::make_shared<StoreWriter>(std::move(store::open_store(dir / "mail.db").writer));
  host->sync_log = dir / "sync.log";
  auto credentials = std::make_shared<platform::MemoryCredentialStore>();
  host->credentials = credentials;
  std::vector<std::string> identity_fetches;
  host->fetch_identities = [&](std::int64_t id, store::Service service,
                               std::shared_ptr<AccountCredential> credential) {
    identity_fetches.push_back(std::to_string(id) + " " +
                               std::string(store::service_name(service)) +
                               (credential ? " credential" : ""));
  };
  // Nothing answers: the task stays offline, waiting out its back-off.
  host->connect_account = [](SyncHost&, const store::AccountRow&,
                             std::shared_ptr<AccountCredential>) {
    return AccountConnection{[](std::string) -> asio::awaitable<SyncResult<ConnectedAccount>> {
      co_return std::unexpected(SyncError::other("Connection refused"));
    }};
  };
  host->writer->lock()->execute_batch(
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma, servers) VALUES "
      "(1, 'A', 'a@example.org', 'imap', 'g', 1, 1, "
      "'{\"imap\":\"imap://127.0.0.1:1\",\"smtp\":\"smtp://127.0.0.1:1\",\"username\":\"a\"}')");
  ASSERT_TRUE(save_password(*credentials, 1, "pw"));

  asio::io_context io;
  start_account_sync(host, io.get_executor(), 1);
  std::thread runner([&] { io.run(); });
  auto offline = [&] {
    auto statuses = host->sync_statuses.lock();
    auto found = statuses->find(1);
    return found != statuses->end() && found->second.kind == SyncStatus::Kind::Offline;
  };
  for (int i = 0; i < 500 && !offline(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(offline());
  EXPECT_EQ(host->account_wakers.lock()->count(1), 1u);

  forget_account_sync(*host, 1);
  // The context runs out of work only once the task has ended.
  auto ended = std::async(std::launch::async, [&] { runner.join(); });
  if (ended.wait_for(10s) != std::future_status::ready) {
    io.stop();
    ended.wait();
    FAIL() << "the task didn't end";
  }
  EXPECT_TRUE(host->sync_statuses.lock()->empty());
  EXPECT_TRUE(host->account_credentials.lock()->empty());
  EXPECT_TRUE(host->account_wakers.lock()->empty());
  EXPECT_TRUE(host->sync_tasks.lock()->empty());
  EXPECT_EQ(identity_fetches, std::vector<std::string>{"1 imap credential"});
}

}  // namespace
}  // namespace envelark::sync

// The account loop over a scripted provider, a scripted watch and a real store.
#include "mail-sync/account_loop.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <fstream>
#include <sstream>

#include "mail-store/queue.h"
#include "mail-sync/test_support.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;

// Hands out each item once the provider has listed its folders `after` times (that many rounds
// have begun), polling; an item of none ends the stream.
class ScriptedWatch final : public WatchStream {
 public:
  // Steps are served strictly in order. An item holding success plays a push notice, one holding
  // an error plays a failed watch.
  struct Step {
    int after;
    std::optional<SyncResult<void>> item;
  };
  ScriptedWatch(const testing::FakeProvider& provider, std::deque<Step> steps)
      : provider_(provider), steps_(std::move(steps)) {}
  asio::awaitable<std::optional<SyncResult<void>>> next() override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // An empty script never yields anything. The step is taken off only after the polling, so when
    // another branch of the loop's wait wins and cancels this call, the step is still there for
    // the next one.
    while (steps_.empty() || provider_.folder_listings < steps_.front().after) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto item = std::move(steps_.front().item);
    steps_.pop_front();
    co_return item;
  }

 private:
  // Only referred to, so the provider must outlive the watch; the fixture owns it.
  const testing::FakeProvider& provider_;
  std::deque<Step> steps_;
};

class AccountLoop : public testing::EngineTest {
 protected:
  AccountLoop() { provider_.folders = {{"INBOX", "Inbox", store::Role::Inbox}}; }
  void watch(std::deque<ScriptedWatch::Step> steps) {
    // The steps are captured by copy, so each watch the provider opens plays the script from its
    // start.
    provider_.make_watch = [this, steps]() -> SyncResult<std::unique_ptr<WatchStream>> {
      return std::make_unique<ScriptedWatch>(provider_, steps);
    };
  }
  SyncResult<void> run(std::chrono::steady_clock::duration period = kRoundPeriod) {
    SyncContext ctx = context();
    ctx.wake = &wake_;
    auto loop = sync_account_loop(ctx, connected_, period);
    auto future = asio::co_spawn(io_, std::move(loop), asio::use_future);
    // An io_context that ran out of work stays stopped until restarted, and a test may call `run`
    // twice.
    io_.restart();
    // Returns as soon as no work is left; the 20 s are spent only by a loop that hangs.
    io_.run_for(20s);
    // The future is set on a thread of Asio's own, just after the loop ends.
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the loop didn't end; rounds begun: " << provider_.folder_listings;
      io_.stop();
      return std::unexpected(SyncError::other("hung"));
    }
    return future.get();
  }
  std::string log() {
    std::ifstream file(host_.sync_log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  int count_in_log(std::string_view word) {
    int count = 0;
    // The file is read afresh at each call, and one that can't be opened gives an empty text and
    // so a count of 0.
    const std::string text = log();
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
  }

  asio::io_context io_;
  net::WakeSignal wake_;
  bool connected_ = false;
};

TEST_F(AccountLoop, AFailedFirstRoundStartsNothingElse) {
  {
    // The lock has to be gone before `run`, which drives the loop on this same thread, where it
    // locks the writer again.
    auto writer = host_.writer->lock();
    store::enqueue_op(*writer, 1, store::SetRead{{"a"}, true}, 0);
  }
  // The queued operation gives the first round something to apply, and this outcome makes that
  // fail.
  provider_.apply_outcomes = {std::unexpected(SyncError::needs_sign_in())};
  bool watched = false;
  provider_.make_watch = [&]() -> SyncResult<std::unique_ptr<WatchStream>> {
    watched = true;
    return std::unexpected(SyncError::other("unused"));
  };
  EXPECT_EQ(run().error(), SyncError::needs_sign_in());
  EXPECT_FALSE(connected_);
  EXPECT_FALSE(watched);
  EXPECT_EQ(count_in_log(": Syncing"), 1);
  // No UpToDate at all shows that the round failed before it called `mail_in`.
  EXPECT_EQ(count_in_log(": UpToDate"), 0);
}

TEST_F(AccountLoop, WakesDuringARoundGiveOneMoreRoundAndTheWatchsEndEndsTheLoop) {
  // Round 1 is the loop's first. The push notice starts round 2, during which three wake-ups
  // arrive; together they account for round 3, and at that count the watch ends.
  watch({{1, SyncResult<void>{}}, {3, std::nullopt}});
  provider_.on_list = [this] {
    if (provider_.folder_listings == 2) {  // the round after the push notice
      wake_.notify();
      wake_.notify();
      wake_.notify();
    }
  };
  EXPECT_TRUE(run());
  EXPECT_TRUE(connected_);
  EXPECT_EQ(provider_.folder_listings, 3);
  EXPECT_EQ(count_in_log(": Syncing"), 1);
  // One comes from `mail_in` in the first round, the other two from the loop after rounds 2 and 3.
  EXPECT_EQ(count_in_log(": UpToDate"), 3);
}

// The window says the account is up to date as soon as its mail is in, not once a slow send
// of the same round is through.
TEST_F(AccountLoop, TheAccountIsUpToDateWhileASlowSendOfItsFirstRoundGoesOn) {
  {
    auto writer = host_.writer->lock();
    store::OutgoingMail mail;
    mail.message_id = "m1@home.example";
    store::enqueue_op(*writer, 1, store::Send{mail}, 0);
  }
  watch({{1, std::nullopt}});
  std::optional<SyncStatus::Kind> while_sending;
  provider_.slow_apply = [&](const store::MailOp&) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Holds the send open until the status changes, for about 5 s at most (500 tries of 10 ms).
    // That is well within the 20 s of `run`, so a status that never changes fails the check below
    // instead of hanging the test.
    for (int tries = 0; tries < 500; ++tries) {
      // The lock is a temporary that ends with this statement, so it isn't held over the wait
      // below.
      while_sending = host_.sync_statuses.lock()->at(1).kind;
      if (while_sending == SyncStatus::Kind::UpToDate) break;
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  EXPECT_TRUE(run());
  EXPECT_EQ(while_sending, SyncStatus::Kind::UpToDate);
  EXPECT_EQ(provider_.applied.size(), 1u);
  // The watch ends before a second round, so this single entry is the one `mail_in` wrote.
  EXPECT_EQ(count_in_log(": UpToDate"), 1);
}

TEST_F(AccountLoop, AnOperationAlreadyDueRunsARoundAtOnce) {
  // The watch stays silent until the second listing, the period is the full 900 s and nothing
  // notifies `wake_`, which leaves the due operation as the only thing that can start round 2.
  watch({{2, std::nullopt}});
  provider_.on_list = [this] {
    // Later listings must queue nothing, or the operation would be applied more than once.
    if (provider_.folder_listings != 1) return;
    auto writer = host_.writer->lock();  // queued after the first round's replay
    store::enqueue_op(*writer, 1, store::SetRead{{"a"}, true}, 1);
  };
  EXPECT_TRUE(run());
  EXPECT_EQ(provider_.applied, (std::vector<store::MailOp>{store::SetRead{{"a"}, true}}));
}

TEST_F(AccountLoop, TheTimerRunsRoundsWhenNothingElseComes) {
  watch({{3, std::nullopt}});
  // With the watch silent until the third listing and nothing queued, rounds 2 and 3 can come only
  // from ticks 30 ms apart.
  EXPECT_TRUE(run(30ms));
  EXPECT_EQ(provider_.folder_listings, 3);
}

TEST_F(AccountLoop, TheWatchsFailureEndsTheLoopWithIt) {
  const SyncError lost = SyncError::other("lost the connection that watches for mail: reset");
  watch({{1, std::unexpected(lost)}});
  EXPECT_EQ(run().error(), lost);
  EXPECT_TRUE(connected_);
  // The second run covers the other exit: here the watch can't even be opened, and that error ends
  // the loop too. `connected_` can't be checked again, as it is still true from the first run.
  provider_.make_watch = {};
  EXPECT_EQ(run().error(), SyncError::other("no watching here"));
}

TEST(SleepUntil, APastTimeEndsAtOnce) {
  asio::io_context io;
  // An hour ago is clamped to a wait of 0 s, so the coroutine finishes long before the 5 s limit.
  auto sleep = sleep_until_unix_time(static_cast<std::int64_t>(now_unix_seconds()) - 3600);
  auto future = asio::co_spawn(io, std::move(sleep), asio::use_future);
  io.run_for(5s);
  EXPECT_EQ(future.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace envelark::sync

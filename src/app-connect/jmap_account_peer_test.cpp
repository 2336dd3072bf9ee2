// A JMAP account through the sync engine: against Cyrus (first sync, another client's mail on
// the next round, no push offered) and against the scripted server (a pushed change wakes it).
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app-connect/jmap_account.h"
#include "cyrus_peer.h"
#include "jmap_peer.h"
#include "mail-sync/account_task.h"
#include "mail-sync/sync_steps.h"
#include "mail-sync/test_support.h"

namespace envelark::sync {
namespace {

using namespace std::chrono_literals;

// The account's supervision, run on two threads from construction until the object goes. The task
// and its stop share one strand, as the program's own account tasks do: a cancellation signal is
// no more thread-safe than the task it stops.
class Supervised {
 public:
  Supervised(SyncHost& host, std::string token, ConnectAccount connect, BackOff back_off = {1s, 2s})
      : credential_(std::move(token)) {
    auto task =
        supervise_account(host, 1, credential_, std::move(connect), wake_, std::move(back_off));
    done_ = asio::co_spawn(strand_, std::move(task),
                           asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Supervised() {
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    if (done_.wait_for(10s) != std::future_status::ready) io_.stop();
    threads_.clear();
  }
  void wake() { wake_.notify(); }

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  asio::cancellation_signal stop_;
  PasswordCredential credential_;
  net::WakeSignal wake_;
  std::future<void> done_;
  std::vector<std::jthread> threads_;
};

class JmapAccountTest : public testing::EngineTest {
 protected:
  JmapAccountTest() { run_sql("UPDATE accounts SET service = 'fastmail' WHERE id = 1"); }
  std::int64_t stored_messages() {
    return scalar("SELECT COUNT(*) FROM messages WHERE account_id = 1");
  }
  // Polls the store until `count` messages are in; the time that took, or none after `limit`.
  std::optional<std::chrono::milliseconds> wait_for_messages(std::int64_t count,
                                                             std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (stored_messages() >= count) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // Polls until the account's status is UpToDate; false after `limit`.
  bool wait_until_up_to_date(std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      {
        auto statuses = host_.sync_statuses.lock();
        auto found = statuses->find(1);
        if (found != statuses->end() && found->second.kind == SyncStatus::Kind::UpToDate) {
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The account's waits as they would pass, without waiting: each moves this clock on at once,
// and the one that would take it to `end` or past it is a real wait, until the test ends.
struct PassingTime {
  std::chrono::milliseconds end;
  std::atomic<std::int64_t> passed{0};  // milliseconds
  std::atomic<bool> over{false};
};

asio::awaitable<void> let_pass(PassingTime& time, std::chrono::steady_clock::duration delay,
                               net::WakeSignal& wake) {
  const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  if (time.passed += step; time.passed < time.end.count()) co_return;
  time.over = true;
  auto waiting = wait_or_wake(std::chrono::hours(24), wake);
  co_await std::move(waiting);
}

BackOff passing_back_off(PassingTime& time) {
  BackOff back_off;
  back_off.now = [&time] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(time.passed.load()));
  };
  back_off.wait = [&time](std::chrono::steady_clock::duration delay, net::WakeSignal& wake) {
    return let_pass(time, delay, wake);
  };
  return back_off;
}

// The number of the scripted server's API calls of each method so far.
std::map<std::string, int> api_calls(const peers::JmapPeer& peer) {
  std::map<std::string, int> calls;
  for (const std::string& line : peer.requests()) {
    const auto entry = nlohmann::json::parse(line);
    if (entry["path"] != "/jmap/api") continue;
    const auto body = nlohmann::json::parse(entry["body"].get<std::string>());
    for (const auto& call : body["methodCalls"]) ++calls[call[0].get<std::string>()];
  }
  return calls;
}

std::size_t requests_to(const peers::JmapPeer& peer, std::string_view path) {
  std::size_t count = 0;
  for (const std::string& line : peer.requests())
    count += nlohmann::json::parse(line)["path"].get<std::string>().starts_with(path) ? 1 : 0;
  return count;
}

int api_call_count(const peers::JmapPeer& peer) {
  int count = 0;
  for (const auto& [method, calls] : api_calls(peer)) count += calls;
  return count;
}

std::string note(int n) {
  return "From: Erin <erin@example.net>\r\nTo: dave@example.org\r\nSubject: note " +
         std::to_string(n) + "\r\nMessage-ID: <n" + std::to_string(n) +
         "@example.net>\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

TEST_F(JmapAccountTest, SyncsFromCyrusAndTakesInAnotherClientsMailOnTheNextRound) {
  peers::Cyrus cyrus;
  for (int n = 1; n <= 3; ++n) cyrus.append("dave@example.org", "INBOX", note(n));
  jmap::JmapClientOptions options;
  options.extra_ca_file = cyrus.ca_file();
  Supervised account(host_, cyrus.token("dave@example.org"),
                     app::connect_jmap_account(host_.writer, 1, cyrus.base_url(), options));
  ASSERT_TRUE(wait_for_messages(3, 30s)) << stored_messages();
  ASSERT_TRUE(wait_until_up_to_date(30s));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders WHERE account_id = 1"), 6);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_folders p JOIN folders f ON f.id = p.folder_id "
                   "WHERE f.account_id = 1 AND f.role = 'inbox'"),
            3);
  // Cyrus offers no push: the account waits on its own timer, or a wake such as sync_now.
  cyrus.append("dave@example.org", "INBOX", note(4));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(stored_messages(), 3) << peers::read_file((dir_ / "sync.log").string());
  account.wake();
  ASSERT_TRUE(wait_for_messages(4, 30s)) << stored_messages();
}

TEST_F(JmapAccountTest, APushedChangeWakesTheAccountAtOnce) {
  peers::JmapPeer peer;
  const std::string email = peers::JmapPeer::sample_email("pushed");
  peer.script(R"({"session":)" + peers::JmapPeer::default_session() + R"(,
      "api":{"Mailbox/get":[{"args":{"list":[{"id":"M1","name":"Inbox","role":"inbox"}]}}],
             "Email/get":[{"args":{"state":"s1","list":[]}},{"args":{"state":"s2","list":[)" +
              email + R"(]}}],
             "Email/query":[{"args":{"ids":[]}}],
             "Email/changes":[{"args":{"newState":"s1","hasMoreChanges":false,"created":[],"updated":[],"destroyed":[]}},
                              {"args":{"newState":"s2","hasMoreChanges":false,"created":["E1"],"updated":[],"destroyed":[]}},
                              {"args":{"newState":"s2","hasMoreChanges":false,"created":[],"updated":[],"destroyed":[]}}]},
      "events":{"items":[{"after":3,"event":"state","data":"{\"@type\":\"StateChange\",\"changed\":{\"A1\":{\"Email\":\"s2\"}}}"}],
                "then":"pings"}})");
  jmap::JmapClientOptions options;
  options.extra_ca_file = peer.ca_file();
  Supervised account(host_, "good",
                     app::connect_jmap_account(host_.writer, 1, peer.base_url(), options));
  // The stream pushes its change three seconds after it opens. Nothing else wakes the loop
  // before its 15-minute timer, so the message can only come through the push. The wait is
  // generous because each round takes seconds on a busy machine under the sanitizers.
  ASSERT_TRUE(wait_for_messages(1, 60s));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE remote_id = 'E1'"), 1);
}

// A server that answers every Email/changes with more to come and nothing in it: each round
// ends after a few of those, and over a minute of the account's back-off the requests stay few,
// the account started over from the server's present state once.
TEST_F(JmapAccountTest, ChangesThatNeverComeEndEachRoundAndStartTheAccountOverOnce) {
  peers::JmapPeer peer;
  peer.script(R"({"session":)" + peers::JmapPeer::default_session() + R"(,
      "api":{"Mailbox/get":[{"args":{"list":[{"id":"M1","name":"Inbox","role":"inbox"}]}}],
             "Email/get":[{"args":{"state":"s1","list":[]}}],
             "Email/query":[{"args":{"ids":[]}}],
             "Email/changes":[{"args":{"newState":"s2","hasMoreChanges":true,"created":[],"updated":[],"destroyed":[]}},
                              {"args":{"newState":"s3","hasMoreChanges":true,"created":[],"updated":[],"destroyed":[]}}]}})");
  run_sql("UPDATE accounts SET sync_state = 's0' WHERE id = 1");
  jmap::JmapClientOptions options;
  options.extra_ca_file = peer.ca_file();
  PassingTime time{std::chrono::minutes(1)};
  {
    Supervised account(host_, "good",
                       app::connect_jmap_account(host_.writer, 1, peer.base_url(), options),
                       passing_back_off(time));
    // Bounded by the calls rather than a time: a round that never ends makes more of them.
    const auto start = std::chrono::steady_clock::now();
    while (!time.over && api_call_count(peer) < 200 &&
           std::chrono::steady_clock::now() - start < 120s) {
      std::this_thread::sleep_for(50ms);
    }
  }
  auto calls = api_calls(peer);
  ASSERT_TRUE(time.over) << api_call_count(peer) << " calls, the account's minute not over";
  EXPECT_LE(calls["Email/changes"], 30);
  EXPECT_EQ(calls["Email/query"], 1);  // the one start-over's listing
  EXPECT_NE(peers::read_file((dir_ / "sync.log").string()).find(std::string(kChangesStalled)),
            std::string::npos);
}

// A push stream that stays silent while the server answers every request: the account is never
// shown offline, the stream is opened again after each silence.
TEST_F(JmapAccountTest, ASilentPushStreamLeavesTheAccountUpToDateWhileTheServerAnswers) {
  peers::JmapPeer peer;
  peer.script(R"({"session":)" + peers::JmapPeer::default_session() + R"(,
      "api":{"Mailbox/get":[{"args":{"list":[{"id":"M1","name":"Inbox","role":"inbox"}]}}],
             "Email/changes":[{"args":{"newState":"s1","hasMoreChanges":false,"created":[],"updated":[],"destroyed":[]}}]},
      "events":{"items":[],"then":"silent"}})");
  run_sql("UPDATE accounts SET sync_state = 's0' WHERE id = 1");
  jmap::JmapClientOptions options;
  options.extra_ca_file = peer.ca_file();
  options.stream_silence_limit = 2s;
  {
    Supervised account(host_, "good",
                       app::connect_jmap_account(host_.writer, 1, peer.base_url(), options));
    const auto start = std::chrono::steady_clock::now();
    while (requests_to(peer, "/jmap/events") < 3 && std::chrono::steady_clock::now() - start < 60s)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(wait_until_up_to_date(30s));
  }
  ASSERT_GE(requests_to(peer, "/jmap/events"), 3U);
  const std::string log = peers::read_file((dir_ / "sync.log").string());
  EXPECT_EQ(log.find("Offline"), std::string::npos) << log;
}

}  // namespace
}  // namespace envelark::sync

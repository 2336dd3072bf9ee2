// The page bridge on the real shell under a display: many calls at once, answered from other
// threads in any order, twice or never, while events flow to the page; answers held until WebKit
// has let go of the context it lent for the message; scheme requests answered twice or never.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace envelark::platform {
namespace {

using namespace std::chrono_literals;

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A few threads that run what they are given in any order, as the runtime's workers do.
class Workers {
 public:
  explicit Workers(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { run(i); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void run(int seed) {
    std::minstd_rand random(static_cast<unsigned>(seed) + 1);
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return done_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        // Not first come first served: answers overtake one another.
        std::size_t at = random() % tasks_.size();
        task = std::move(tasks_[at]);
        tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(at));
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool done_ = false;
};

// The page posts `calls` messages at once, each its number, and checks every answer against the
// answer to that number; events the back end sends are counted. It reports what it saw.
constexpr const char* kPage = R"(<!doctype html><body><script>
window.events = 0;
window.envelarkEvent = () => { window.events += 1; };
window.runCalls = async (calls, round) => {
  const post = (text) => window.webkit.messageHandlers.envelark.postMessage(text);
  let right = 0, wrong = 0, failed = 0;
  await Promise.all(Array.from({ length: calls }, (_, i) =>
    post(round + ":" + i).then(
      (answer) => { if (answer === "answer " + round + ":" + i + " \u00e9\u2603\0end") right++; else wrong++; },
      () => { failed++; })));
  await fetch("app://local/report?" + [round, right, wrong, failed].join(","));
};
// The events may come after the answers: the page waits for as many as the back end sent.
window.reportEvents = async (count) => {
  while (window.events < count) await new Promise((go) => setTimeout(go, 5));
  await fetch("app://local/report?events" + count + "," + window.events);
};
window.fetchTwice = async () => {
  const first = await fetch("app://local/twice").then((r) => r.text());
  const dropped = await fetch("app://local/dropped").then((r) => r.status);
  await fetch("app://local/report?schemes," + first + "," + dropped);
};
fetch("app://local/loaded");
</script>)";

class BridgeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_->register_scheme("app", [this](SchemeRequest request, SchemeResponder respond) {
      if (request.path == "/page.html") {
        respond({200, "text/html", {}, bytes(kPage), {}});
        return;
      }
      if (request.path == "/twice") {
        // Answered twice from two threads at once: the page gets one answer.
        workers_.post([respond] { respond({200, "text/plain", {}, bytes("one"), {}}); });
        workers_.post([respond] { respond({200, "text/plain", {}, bytes("one"), {}}); });
        return;
      }
      if (request.path == "/dropped") {
        workers_.post([respond = std::move(respond)] {});
        return;
      }
      if (request.path == "/report") {
        std::string query = request.uri.substr(request.uri.find('?') + 1);
        reports_[query.substr(0, query.find(','))] = query;
      }
      if (request.path == "/loaded") loaded_ = true;
      respond({200, "text/plain", {}, {}, {}});
    });
    shell_->set_message_handler([this](PageMessage message, MessageResponder respond) {
      handle(std::move(message.text), std::move(respond));
    });
    WindowConfig config;
    config.label = "main";
    config.url = "page.html";
    config.title = "Bridge window test";
    shell_->create_window(config, {});
    ASSERT_TRUE(pump_until([&] { return loaded_; }));
  }

  static std::vector<std::byte> bytes(std::string_view text) {
    auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
  }

  // Each message is answered on a worker, each answer sent twice, with events to the page
  // from the same workers; every `drop_every`th goes unanswered. Held answers wait for release.
  void handle(std::string text, MessageResponder respond) {
    const int number = std::stoi(text.substr(text.find(':') + 1));
    auto answer = [this, text, respond, number] {
      shell_->evaluate_in_pages("window.envelarkEvent()");
      if (drop_every_ > 0 && number % drop_every_ == 0) return;
      using namespace std::string_literals;
      const std::string reply = "answer "s + text + " \u00e9\u2603\0end"s;
      respond(reply);
      respond("a second answer");
    };
    if (hold_) {
      std::lock_guard lock(held_mutex_);
      held_.push_back(std::move(answer));
    } else {
      workers_.post(std::move(answer));
    }
  }

  void release_held() {
    std::lock_guard lock(held_mutex_);
    for (auto& answer : held_) workers_.post(std::move(answer));
    held_.clear();
  }

  // "round,right,wrong,failed" once the page has reported the round.
  std::string run_round(const std::string& round, int calls) {
    shell_->run_script_in_window("main",
                                 "window.runCalls(" + std::to_string(calls) + ", '" + round + "')");
    EXPECT_TRUE(pump_until([&] { return reports_.contains(round); })) << round;
    return reports_[round];
  }

  // How many events the page has had, once it has had `count`.
  std::string events_after(int count) {
    const std::string key = "events" + std::to_string(count);
    shell_->run_script_in_window("main", "window.reportEvents(" + std::to_string(count) + ")");
    EXPECT_TRUE(pump_until([&] { return reports_.contains(key); })) << key;
    return reports_[key];
  }

  std::atomic<int> drop_every_{0};
  std::atomic<bool> hold_{false};
  std::mutex held_mutex_;
  std::vector<std::function<void()>> held_;
  bool loaded_ = false;
  std::map<std::string, std::string> reports_;
  std::unique_ptr<Shell> shell_ = create_shell({});
  Workers workers_{4};  // gone before the shell, with every answer it still held
};

TEST_F(BridgeWindowTest, ManyCallsAtOnceGetTheirOwnAnswersFromOtherThreadsOnceEach) {
  drop_every_ = 7;
  // 2000 calls, of which 286 (0, 7, ..., 1995) are never answered; one event per call.
  EXPECT_EQ(run_round("a", 2000), "a,1714,0,286");
  drop_every_ = 0;
  EXPECT_EQ(run_round("b", 2000), "b,2000,0,0");
  EXPECT_EQ(events_after(4000), "events4000,4000");
}

TEST_F(BridgeWindowTest, AnswersHeldUntilWebKitLetsItsMessageContextGoStillArrive) {
  hold_ = true;
  shell_->run_script_in_window("main", "window.runCalls(50, 'held')");
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(held_mutex_);
    return held_.size() == 50;
  }));
  // WebKit lets the context it lends for messages go after some ten idle seconds; the answers
  // are made after that, and more messages come in a context of WebKit's anew.
  const auto idle_until = std::chrono::steady_clock::now() + 12s;
  pump_until([&] { return std::chrono::steady_clock::now() > idle_until; });
  hold_ = false;
  release_held();
  EXPECT_TRUE(pump_until([&] { return reports_.contains("held"); }));
  EXPECT_EQ(reports_["held"], "held,50,0,0");
  EXPECT_EQ(run_round("after", 200), "after,200,0,0");
  EXPECT_EQ(events_after(250), "events250,250");
}

TEST_F(BridgeWindowTest, ASchemeRequestAnsweredTwiceEndsOnceAndOneDroppedFails) {
  shell_->run_script_in_window("main", "window.fetchTwice()");
  ASSERT_TRUE(pump_until([&] { return reports_.contains("schemes"); }));
  EXPECT_EQ(reports_["schemes"], "schemes,one,500");
}

}  // namespace
}  // namespace envelark::platform

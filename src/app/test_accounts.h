// A program's state for the account commands' tests: a fresh store, credentials in memory, the
// events recorded, and calls made through the dispatcher as the page makes them.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "app/test_call.h"
#include "app/test_shell.h"
#include "mail-store/schema.h"
#include "mail-store/test_support.h"
#include "platform/memory_credentials.h"

namespace envelark::app::testing {

// Downloads under a home folder of the test's own, for as long as it lives; the servers' caches
// are found under the real one again afterwards.
class OwnHome {
 public:
  explicit OwnHome(const std::filesystem::path& home) : home_(home) {
    if (const char* was = std::getenv("HOME")) was_ = was;
    if (const char* was = std::getenv("XDG_CONFIG_HOME")) config_ = was;
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~OwnHome() {
    if (was_) ::setenv("HOME", was_->c_str(), 1);
    if (config_) ::setenv("XDG_CONFIG_HOME", config_->c_str(), 1);
  }
  std::string downloaded(const std::string& name) const {
    std::ifstream file(home_ / "Downloads" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  std::filesystem::path home_;
  std::optional<std::string> was_, config_;
};

class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() {
    store::StoreConnections store = store::open_store(dir_ / "mail.db");
    auto state =
        std::make_shared<AppState>(std::move(store.writer), std::move(store.reader), dir_.path());
    state->sync->credentials = credentials_;
    state->sync->emit = [this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(event) + " " + std::string(payload));
    };
    state_ = state.get();
    app_.states().place(std::move(state));
  }
  ~AccountsTest() override {
    // Tasks still running (sync tasks, fetches) end with the runtime, before the state goes.
    for (auto& [id, stop] : *state_->sync->sync_tasks.lock()) stop(false);
  }

  Answer call(std::string name, std::string_view json) {
    return testing::call_command(app_, std::move(name), json);
  }
  // The text of a call that must succeed.
  std::string ok(std::string name, std::string_view json) {
    Answer answer = call(name, json);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.text;
  }
  std::string failure(std::string name, std::string_view json) {
    Answer answer = call(name, json);
    EXPECT_FALSE(answer.ok) << name << ": " << answer.text;
    return answer.text;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> found;
    for (const std::string& event : events())
      if (event.starts_with(std::string(name) + " ")) found.push_back(event);
    return found;
  }
  std::int64_t count(const std::string& sql) {
    auto writer = state_->writer->lock();
    return store::testing::scalar_int(*writer, sql);
  }
  // Polls `done` for up to 30 s.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
  void execute(const std::string& sql) { state_->writer->lock()->execute_batch(sql); }

  store::testing::TempDir dir_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  // Before the runtime, so that a task still running at the end can record its event.
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  FakeShell shell_;
  Runtime runtime_{2, 1};
  App app_{build_app_context(), shell_, runtime_};
  AppState* state_ = nullptr;
};

}  // namespace envelark::app::testing

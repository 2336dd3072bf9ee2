// A fixture for tests that call commands through the dispatcher as the page does: an
// application without a window, a runtime, and (once placed) a state over a fresh store.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/runtime.h"
#include "app/test_call.h"
#include "app/test_shell.h"
#include "mail-store/schema.h"

namespace envelark::app {

class CommandTest : public ::testing::Test {
 protected:
  // Calls the command with these arguments (a JSON object) and waits for its answer.
  Answer call(std::string name, std::string_view json) {
    return testing::call_command(app_, std::move(name), json);
  }
  Answer call_with(Call call) { return testing::call_with(std::move(call)); }

  // Places the application state over a new store in a scratch folder of the test's own.
  AppState& place_state() {
    dir_ = std::filesystem::temp_directory_path() /
           ("envelark-command-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    store::StoreConnections store = store::open_store(dir_ / "mail.db");
    app_.states().place(
        std::make_shared<AppState>(std::move(store.writer), std::move(store.reader), dir_));
    return app_.states().get<AppState>();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  FakeShell shell_;
  Runtime runtime_{2, 1};
  App app_{build_app_context(), shell_, runtime_};
  std::filesystem::path dir_;
};

}  // namespace envelark::app

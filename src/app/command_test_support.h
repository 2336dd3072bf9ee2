// A fixture for command tests: the application handle with a runtime, a fresh store in a
// scratch data directory as its state, and calls made as the page makes them.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/json_tree.h"
#include "app/runtime.h"
#include "app/test_call.h"
#include "app/test_shell.h"
#include "mail-store/ingest.h"
#include "mail-store/schema.h"
#include "mail-store/test_support.h"

namespace envelark::app::testing {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    store::StoreConnections store = store::open_store(dir_.path() / "mail.db");
    state_ =
        std::make_shared<AppState>(std::move(store.writer), std::move(store.reader), dir_.path());
    app_.states().place(state_);
  }

  Answer call(std::string name, std::string_view json) {
    return call_command(app_, std::move(name), json);
  }
  // The answer of a call that must succeed.
  std::string ok(std::string name, std::string_view json) {
    Answer answer = call(name, json);
    EXPECT_TRUE(answer.ok) << name << " " << json << ": " << answer.text;
    return answer.text;
  }
  // The sentence of a call that must fail.
  std::string failed(std::string name, std::string_view json) {
    Answer answer = call(name, json);
    EXPECT_FALSE(answer.ok) << name << " " << json << ": " << answer.text;
    return answer.text;
  }

  void sql(const std::string& batch) { state_->writer->lock()->execute_batch(batch); }
  std::int64_t scalar(const std::string& query) {
    auto writer = state_->writer->lock();
    return store::testing::scalar_int(*writer, query);
  }
  void store(std::vector<store::NewMessage> messages) {
    auto writer = state_->writer->lock();
    store::store_message(*writer, messages);
  }
  static store::NewMessage message(std::int64_t account, std::string remote_id, std::string thread,
                                   std::int64_t sent_at, std::int64_t folder) {
    return store::testing::plain_message(account, std::move(remote_id), std::move(thread), sent_at,
                                         folder);
  }

  store::testing::TempDir dir_;
  FakeShell shell_;
  Runtime runtime_{2, 1};
  App app_{build_app_context(), shell_, runtime_};
  std::shared_ptr<AppState> state_;
};

}  // namespace envelark::app::testing

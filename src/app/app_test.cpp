// The application handle outlives the work that runs on its runtime.
#include "app/app.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "app/runtime.h"
#include "app/test_shell.h"

namespace envelark::app {
namespace {

using namespace std::chrono_literals;

// Runs the same check for work on the runtime's io context and on its blocking pool. The work
// signals that it has begun, sleeps, then uses the App through a raw pointer. Resetting the App
// meanwhile must wait for that work, so finished is already true when reset returns.
TEST(AppHandle, GoesOnlyOnceTheWorkHoldingItHasEnded) {
  const struct {
    const char* where;
    std::function<void(Runtime&, std::function<void()>)> post;
  } cases[] = {
      {"a worker", [](Runtime& r, std::function<void()> work) { asio::post(r.io(), work); }},
      {"the blocking pool",
       [](Runtime& r, std::function<void()> work) { asio::post(r.blocking(), work); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    FakeShell shell;
    Runtime runtime{2, 1};
    auto app = std::make_unique<App>(build_app_context(), shell, runtime);
    std::promise<void> started;
    std::atomic<bool> finished = false;
    c.post(runtime, [&, handle = app.get()] {
      started.set_value();
      std::this_thread::sleep_for(200ms);
      handle->states();  // as a task reaches its state when it wakes
      finished = !handle->context().identifier.empty();
    });
    // Without this wait the App could be gone before the work began, and the case would no longer
    // show that destruction waits for running work.
    started.get_future().wait();
    app.reset();
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace envelark::app

// Tests of the engine's calls out: events and wakes never stop the step that makes them.
#include "mail-sync/host.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace envelark::sync {
namespace {

TEST(Host, EventPayloads) {
  std::vector<std::pair<std::string, std::string>> events;
  SyncHost host;
  host.emit = [&](std::string_view event, std::string_view payload) {
    events.emplace_back(event, payload);
  };
  emit_account_event(host, "mail-changed", -12);
  emit_mail_notice(host, "Line\n\"two\"\x01");
  using Event = std::pair<std::string, std::string>;
  EXPECT_EQ(events, (std::vector<Event>{{"mail-changed", "-12"},
                                        {"mail-notice", R"("Line\n\"two\"\u0001")"}}));
}

TEST(Host, FailingOrMissingEmitIsDropped) {
  SyncHost host;
  host.emit = [](std::string_view, std::string_view) { throw std::runtime_error("page gone"); };
  EXPECT_NO_THROW(emit_account_event(host, "mail-changed", 1));
  EXPECT_NO_THROW(emit_mail_notice(host, "text"));
  host.emit = nullptr;
  EXPECT_NO_THROW(emit_account_event(host, "mail-changed", 1));
  EXPECT_NO_THROW(emit_mail_notice(host, "text"));
}

TEST(Host, WakesBothTasksEvenWhenOneFails) {
  int logos = 0;
  SyncHost host;
  host.wake_embedding = [] { throw std::runtime_error("stopped"); };
  host.wake_brand_logos = [&] { ++logos; };
  EXPECT_NO_THROW(wake_background_tasks(host));
  EXPECT_EQ(logos, 1);
  host.wake_embedding = nullptr;
  host.wake_brand_logos = nullptr;
  EXPECT_NO_THROW(wake_background_tasks(host));
}

// A queued change wakes its account's task: an account without a task is left alone, and wakes
// given while the task is busy end exactly one of its waits.
TEST(Host, WakingAnAccountEndsOneWait) {
  SyncHost host;
  EXPECT_NO_THROW(wake_account_sync(host, 3));
  auto wake = std::make_shared<net::WakeSignal>();
  host.account_wakers.lock()->emplace(3, wake);
  wake_account_sync(host, 3);
  wake_account_sync(host, 3);
  wake_account_sync(host, 4);
  int waits_ended = 0;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto waiting = wake->wait();
          co_await std::move(waiting);
          ++waits_ended;
        }
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waits_ended, 1);
  wake_account_sync(host, 3);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waits_ended, 2);
}

}  // namespace
}  // namespace envelark::sync

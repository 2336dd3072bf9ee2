// The push stream as wake-ups for the account loop.
#include "provider-jmap/push.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace envelark::jmap {

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// A server without push: nothing ever wakes the loop but its own timer.
class NoPush final : public sync::WatchStream {
 public:
  asio::awaitable<std::optional<sync::SyncResult<void>>> next() override {
    for (;;) co_await sleep_for(std::chrono::hours(24));
  }
};

class PushWatch final : public sync::WatchStream {
 public:
  PushWatch(std::unique_ptr<JmapEventStream> stream, PushBackOff back_off)
      : stream_(std::move(stream)), back_off_(back_off) {}

  asio::awaitable<std::optional<sync::SyncResult<void>>> next() override {
    while (!finished_) {
      auto reading = stream_->next();
      auto item = co_await std::move(reading);
      if (!item) {
        finished_ = true;
        closed_at_ = std::chrono::steady_clock::now();
        break;
      }
      if (*item) co_return sync::SyncResult<void>{};
      if (item->error().kind == JmapClientFailure::Kind::Parse) continue;  // a bad event only
      finished_ = true;
      co_return sync::SyncResult<void>(
          std::unexpected(client_failure_into(std::move(item->error()))));
    }
    // The server closed the stream: the loop ends and connects again, never sooner than the
    // wait after the close, even when other wake-ups cut this wait short meanwhile.
    if (closed_at_) {
      const auto due = *closed_at_ + back_off_.clean_end_wait;
      const auto now = std::chrono::steady_clock::now();
      if (now < due) co_await sleep_for(due - now);
    }
    co_return std::nullopt;
  }

 private:
  std::unique_ptr<JmapEventStream> stream_;
  PushBackOff back_off_;
  bool finished_ = false;
  std::optional<std::chrono::steady_clock::time_point> closed_at_;
};

}  // namespace

asio::awaitable<sync::SyncResult<std::unique_ptr<sync::WatchStream>>> watch(JmapProvider& provider,
                                                                            PushBackOff back_off) {
  using Result = sync::SyncResult<std::unique_ptr<sync::WatchStream>>;
  auto opening = provider.client->open_event_stream({"Email", "Mailbox"}, "no", 60);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Result(std::unexpected(client_failure_into(std::move(opened.error()))));
  if (!*opened) co_return Result(std::make_unique<NoPush>());
  co_return Result(std::make_unique<PushWatch>(std::move(**opened), back_off));
}

}  // namespace envelark::jmap

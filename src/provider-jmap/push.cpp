// The push stream as wake-ups for the account loop.
#include "provider-jmap/push.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace envelark::jmap {

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// A server without push: nothing ever wakes the loop but its own timer.
class NoPush final : public provider::WatchStream {
 public:
  asio::awaitable<std::optional<provider::SyncResult<void>>> next() override {
    for (;;) co_await sleep_for(std::chrono::hours(24));
  }
};

using OpenedStream = ClientResult<std::optional<std::unique_ptr<JmapEventStream>>>;

asio::awaitable<OpenedStream> open_push(JmapClient& client) {
  auto opening = client.open_event_stream({"Email", "Mailbox"}, "no", 60);
  co_return co_await std::move(opening);
}

// After the stream's head only its silence limit ends it for time.
bool is_silence(const JmapClientFailure& failure) {
  return failure.failure.code() == FailureCode::TimedOut;
}

class PushWatch final : public provider::WatchStream {
 public:
  PushWatch(std::shared_ptr<JmapClient> client, std::unique_ptr<JmapEventStream> stream,
            PushBackOff back_off)
      : client_(std::move(client)), stream_(std::move(stream)), back_off_(back_off) {}

  asio::awaitable<std::optional<provider::SyncResult<void>>> next() override {
    while (!finished_) {
      // The server stopped offering push when asked again: the loop's own timer polls.
      if (!stream_) {
        for (;;) co_await sleep_for(std::chrono::hours(24));
      }
      auto reading = stream_->next();
      auto item = co_await std::move(reading);
      if (!item) {
        finished_ = true;
        closed_at_ = std::chrono::steady_clock::now();
        break;
      }
      if (*item) co_return provider::SyncResult<void>{};
      if (is_silence(item->error())) {
        auto reopening = reopen();
        auto reopened = co_await std::move(reopening);
        // A wake: the round asks for whatever the silence may have held back.
        if (reopened) co_return provider::SyncResult<void>{};
        item->error() = std::move(reopened.error());
      }
      finished_ = true;
      co_return provider::SyncResult<void>(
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
  // A silent stream may be a push service or a connection on the way that dropped it while the
  // server itself still answers: the account is offline only when a plain request fails too.
  // Otherwise the stream is opened anew.
  asio::awaitable<ClientResult<void>> reopen() {
    stream_.reset();
    auto asking = client_->call_method("Core/echo", "{}");
    auto answered = co_await std::move(asking);
    // A method error is an answer as well.
    if (!answered && answered.error().answer != JmapClientFailure::Answer::Method)
      co_return std::unexpected(std::move(answered.error()));
    auto opening = open_push(*client_);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (*opened) stream_ = std::move(**opened);
    co_return ClientResult<void>{};
  }

  std::shared_ptr<JmapClient> client_;
  std::unique_ptr<JmapEventStream> stream_;
  PushBackOff back_off_;
  bool finished_ = false;
  std::optional<std::chrono::steady_clock::time_point> closed_at_;
};

}  // namespace

asio::awaitable<provider::SyncResult<std::unique_ptr<provider::WatchStream>>> watch(
    JmapProvider& provider, PushBackOff back_off) {
  using Result = provider::SyncResult<std::unique_ptr<provider::WatchStream>>;
  auto opening = open_push(*provider.client);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Result(std::unexpected(client_failure_into(std::move(opened.error()))));
  if (!*opened) co_return Result(std::make_unique<NoPush>());
  co_return Result(std::make_unique<PushWatch>(provider.client, std::move(**opened), back_off));
}

}  // namespace envelark::jmap

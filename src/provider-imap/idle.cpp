// The IDLE watcher and the provider's watch operation.
#include "provider-imap/idle.h"

#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "provider-imap/client.h"
#include "provider-imap/errors.h"
#include "provider-imap/worker.h"

namespace envelark::imap {

namespace {

using namespace std::chrono_literals;

constexpr Duration kQuiet = 250ms;  // that ends a burst of changes

asio::awaitable<bool> given_up() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

constexpr std::string_view kLost = "lost the connection that watches for mail: ";

SyncError lost(std::string_view reason, FailureCode code = FailureCode::Other) {
  return SyncError::of(code, std::string(kLost) + std::string(reason));
}

// The client's failure as its kind judges it (a broken or silent connection, a refusal).
SyncError lost(const ClientError& failure) {
  const SyncError judged = map_imap_client_error(failure);
  return SyncError::of(judged.code(), std::string(kLost) + failure.description(),
                       judged.failure().protocol_code());
}

// For a server without IDLE: nothing is watched, and the engine relies on its other wake-ups.
class SilentWatch final : public provider::WatchStream {
 public:
  asio::awaitable<std::optional<SyncResult<void>>> next() override {
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }
};

}  // namespace

WatchClass classify_watch_response(const Response& response) {
  switch (response.kind) {
    case Response::Kind::Continuation: return WatchClass::Continuation;
    case Response::Kind::Tagged: return WatchClass::Completion;
    case Response::Kind::Untagged:
    case Response::Kind::Unreadable: break;  // judged by its name, when that could be read
  }
  if (response.is("EXPUNGE") || response.is("FETCH") || response.is("EXISTS") ||
      response.is("RECENT")) {
    return WatchClass::Change;
  }
  if (response.is("BYE")) return WatchClass::Closed;
  return WatchClass::Other;
}

IdleWatcher::IdleWatcher(ImapConnection connection, Duration idle_period, Duration answer_limit,
                         std::shared_ptr<std::atomic<bool>> drop_connection, net::Strand strand)
    : strand_(std::move(strand)),
      idle_period_(idle_period),
      answer_limit_(answer_limit),
      period_end_(std::chrono::steady_clock::now()),
      connection_(std::move(connection)),
      drop_connection_(std::move(drop_connection)) {}

IdleWatcher::~IdleWatcher() {
  if (connection_) connection_->client->close();
}

IdleWatcher::Step IdleWatcher::finish(SyncError failure, bool connection_lost) {
  // The session's own connection likely went the same way: it is replaced at once rather than
  // checked first, which could take the whole wait for an answer.
  if (connection_lost) drop_connection_->store(true);
  if (connection_) connection_->client->close();
  connection_.reset();
  return {State::Finished, true, Item(std::unexpected(std::move(failure)))};
}

IdleWatcher::Step IdleWatcher::report_news(State next) {
  if (!news_) return go(next);
  news_ = false;
  return {next, true, Item(SyncResult<void>{})};
}

bool IdleWatcher::ends_idle(const Response& response) const {
  return classify_watch_response(response) == WatchClass::Completion && response.tag == tag_;
}

asio::awaitable<SyncResult<std::optional<WatchClass>>> IdleWatcher::next_watch_response(
    Duration limit, const std::string& tag, Completion& completion) {
  auto response = co_await connection_->client->read_response_within(limit);
  if (!response) {
    if (response.error().kind == ClientError::Kind::Ended) co_return WatchClass::Closed;
    co_return std::unexpected(lost(response.error()));
  }
  if (!*response) {
    if (co_await given_up()) co_return std::optional<WatchClass>();
    co_return std::unexpected(lost("no answer", FailureCode::TimedOut));
  }
  const Response& got = **response;
  const WatchClass kind = classify_watch_response(got);
  if (kind == WatchClass::Completion && got.tag == tag) completion = {true, got.text};
  co_return kind;
}

asio::awaitable<std::optional<SyncResult<void>>> IdleWatcher::next() {
  co_return co_await net::run_on_strand(strand_, next_on_strand());
}

// Every wait below may be given up by the caller (the engine takes whichever of its wake-ups
// comes first); the watcher then returns at once with its state as it was, and the next
// request carries on from there.
asio::awaitable<std::optional<SyncResult<void>>> IdleWatcher::next_on_strand() {
  while (true) {
    Step step = co_await this->step();
    state_ = step.next;
    if (step.answers) co_return std::move(step.item);
  }
}

asio::awaitable<IdleWatcher::Step> IdleWatcher::step() {
  switch (state_) {
    case State::NotIdling: co_return co_await send_idle();
    case State::Starting: co_return co_await wait_for_acceptance();
    case State::Idling: co_return co_await idle();
    case State::Finishing: co_return co_await wait_for_completion();
    case State::Ending: co_return end_stream();
    case State::Finished: break;
  }
  co_return Step{State::Finished, true, Item()};
}

asio::awaitable<IdleWatcher::Step> IdleWatcher::send_idle() {
  auto tag = co_await connection_->client->write_command(Command("IDLE"), answer_limit_);
  if (!tag) co_return finish(lost(tag.error()));
  tag_ = std::move(*tag);
  co_return go(State::Starting);
}

asio::awaitable<IdleWatcher::Step> IdleWatcher::wait_for_acceptance() {
  Completion completion;
  auto kind = co_await next_watch_response(answer_limit_, tag_, completion);
  if (!kind) co_return finish(kind.error());
  if (!*kind) co_return stay();
  switch (**kind) {
    case WatchClass::Continuation:
      period_end_ = std::chrono::steady_clock::now() + idle_period_;
      co_return report_news(State::Idling);
    case WatchClass::Closed: co_return report_news(State::Ending);
    case WatchClass::Change: news_ = true; break;
    case WatchClass::Completion:
    case WatchClass::Other: break;
  }
  if (completion.ours) {
    co_return finish(lost(completion.text.empty() ? "IDLE was refused" : completion.text), false);
  }
  co_return go(State::Starting);
}

asio::awaitable<IdleWatcher::Step> IdleWatcher::idle() {
  // News collected during a request its caller gave up on.
  if (news_) co_return report_news(State::Idling);
  ImapClient& client = *connection_->client;
  const auto now = std::chrono::steady_clock::now();
  const Duration left = period_end_ > now ? period_end_ - now : Duration::zero();
  auto response = co_await client.read_response_within(left);
  if (!response && response.error().kind != ClientError::Kind::Ended) {
    co_return finish(lost(response.error()));
  }
  if (!response || (*response && classify_watch_response(**response) == WatchClass::Closed)) {
    co_return go(State::Ending);
  }
  if (!*response) {
    if (co_await given_up()) co_return stay();
    // The period is over: finish this IDLE; the next starts at once after it.
    if (auto written = co_await client.write_line("DONE", answer_limit_); !written) {
      co_return finish(lost(written.error()));
    }
    co_return go(State::Finishing);
  }
  if (ends_idle(**response)) {
    // The server ended the IDLE by itself. Until the next one runs nothing is reported, so it
    // starts at once, and the engine gets a wake once it is accepted in case news were held
    // back meanwhile.
    news_ = true;
    co_return go(State::NotIdling);
  }
  if (classify_watch_response(**response) == WatchClass::Change) {
    // Kept before the next wait: the change is already read from the connection, and a request
    // given up in the burst leaves it for the next one.
    news_ = true;
    co_return co_await collect_burst();
  }
  co_return go(State::Idling);  // anything else while idling is no news
}

// The rest of a burst of changes, to the first quiet spell: one wake covers it all. What the
// burst says of the IDLE goes into the state at once, for the same reason as the news above.
// A request given up meanwhile returns nothing and keeps the news: its caller took another
// wake-up and drops whatever this one would give.
asio::awaitable<IdleWatcher::Step> IdleWatcher::collect_burst() {
  ImapClient& client = *connection_->client;
  while (state_ != State::Ending) {
    auto more = co_await client.read_response_within(kQuiet);
    if (more && !*more && co_await given_up()) co_return stay();
    if (!more || !*more) {
      if (!more && more.error().kind == ClientError::Kind::Ended) state_ = State::Ending;
      break;
    }
    if (classify_watch_response(**more) == WatchClass::Closed) state_ = State::Ending;
    // The wake about to be given covers the burst; the next request starts a new IDLE.
    else if (ends_idle(**more))
      state_ = State::NotIdling;
  }
  news_ = false;
  co_return Step{state_, true, Item(SyncResult<void>{})};
}

// Finishing an IDLE: its completion, whatever its status, ends it.
asio::awaitable<IdleWatcher::Step> IdleWatcher::wait_for_completion() {
  Completion completion;
  auto kind = co_await next_watch_response(answer_limit_, tag_, completion);
  if (!kind) co_return finish(kind.error());
  if (!*kind) co_return stay();
  if (completion.ours) co_return go(State::NotIdling);
  if (**kind == WatchClass::Change) news_ = true;
  if (**kind == WatchClass::Closed) co_return go(State::Ending);
  co_return go(State::Finishing);
}

IdleWatcher::Step IdleWatcher::end_stream() {
  drop_connection_->store(true);
  connection_->client->close();
  connection_.reset();
  return {State::Finished, true, Item()};
}

asio::awaitable<SyncResult<std::unique_ptr<provider::WatchStream>>> ImapSession::watch() {
  auto find_folder = [&]() -> asio::awaitable<SyncResult<std::string>> {
    auto live = co_await live_imap_session(*this);
    if (!live) co_return std::unexpected(live.error());
    auto layout = co_await known_imap_folders(live->slot());
    if (!layout) {
      discard_imap_connection(live->slot());
      co_return std::unexpected(layout.error());
    }
    co_return (*layout)->all_mail.value_or((*layout)->inbox);
  };
  auto folder = co_await on_strand(find_folder());
  if (!folder) co_return std::unexpected(folder.error());
  // The watcher's connection is made, and does its work, on a strand of its own.
  auto strand = net::new_strand(strand_);
  auto start = [&]() -> asio::awaitable<SyncResult<std::unique_ptr<provider::WatchStream>>> {
    auto connection = co_await connect_imap_again(*this);
    if (!connection) co_return std::unexpected(connection.error());
    if (!connection->supports_idle) {
      connection->client->close();
      co_return std::make_unique<SilentWatch>();
    }
    auto selected = co_await send_select_command(*connection, *folder);
    if (!selected) {
      connection->client->close();
      co_return std::unexpected(selected.error());
    }
    co_return std::make_unique<IdleWatcher>(std::move(*connection), idle_period, idle_answer_limit,
                                            drop_connection, strand);
  };
  co_return co_await net::run_on_strand(strand, start());
}

asio::awaitable<SyncResult<ImapConnection>> connect_imap_again(ImapSession& session) {
  auto secret = co_await session.sign_in_secret();
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  co_return co_await connect_imap(session.imap, session.user_name, *secret,
                                  session.password_sign_in, session.connect);
}

}  // namespace envelark::imap

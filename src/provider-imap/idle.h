// Watching the account for news between sync rounds: a second connection, the folder where new
// mail shows up selected, and IDLE kept running on it and renewed every idle period.
#pragma once
#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "provider-imap/connection.h"
#include "provider-imap/session.h"

namespace envelark::imap {

enum class WatchClass { Continuation, Completion, Change, Closed, Other };

WatchClass classify_watch_response(const Response& response);

// The stream behind `watch`: a wake as soon as the first IDLE is accepted, then one per burst of
// changes (once the server has been quiet for 250 ms), and one when the server ends an IDLE by
// itself and the next is accepted. The IDLE is renewed every `idle_period`, and the server has
// `answer_limit` to accept it or to finish it, so a connection gone silent is noticed within
// their sum. A failure finishes it; when the server ends the connection, or the connection is
// lost, the session's connection is marked to be replaced (it likely went the same way), and the
// stream ends or fails. Its connection's work runs on `strand`, where the connection was made.
class IdleWatcher final : public provider::WatchStream {
 public:
  IdleWatcher(ImapConnection connection, Duration idle_period, Duration answer_limit,
              std::shared_ptr<std::atomic<bool>> drop_connection, net::Strand strand);
  ~IdleWatcher() override;

  asio::awaitable<std::optional<SyncResult<void>>> next() override;

 private:
  // Where the watch stands. Each state has one step, which returns the next state and, when the
  // request is answered, its item. What a step has read before a wait the caller may give up
  // (news, the end of the IDLE) goes into the watcher at once, as the step is then never returned.
  enum class State {
    NotIdling,  // no IDLE running: the next one is sent
    Starting,   // IDLE sent, not yet accepted
    Idling,     // IDLE running, until its period ends
    Finishing,  // DONE sent, the IDLE not yet completed
    Ending,     // the server ended the connection: the stream ends
    Finished,   // a failure or the end was given: nothing more comes
  };
  using Item = std::optional<SyncResult<void>>;
  struct Step {
    State next;
    bool answers = false;  // the request returns `item` now; else it goes on in `next`
    Item item;
  };
  // A completion of the command tagged `tag` sets `ours` and its text.
  struct Completion {
    bool ours = false;
    std::string text;
  };
  // None when the caller gave up waiting.
  asio::awaitable<SyncResult<std::optional<WatchClass>>> next_watch_response(
      Duration limit, const std::string& tag, Completion& completion);
  // `connection_lost`: the connection failed, rather than the server refusing IDLE.
  Step finish(SyncError failure, bool connection_lost = true);
  // A wake when news are waiting to be reported, then `next`.
  Step report_news(State next);
  // The request goes on in `next`.
  static Step go(State next) { return {next, false, Item()}; }
  // The caller gave up waiting: the request returns with nothing, the next one carries on here.
  Step stay() const { return {state_, true, Item()}; }
  // A completion of the running IDLE: the server ended it.
  bool ends_idle(const Response& response) const;
  asio::awaitable<Step> step();
  asio::awaitable<Step> send_idle();
  asio::awaitable<Step> wait_for_acceptance();
  asio::awaitable<Step> idle();
  asio::awaitable<Step> collect_burst();
  asio::awaitable<Step> wait_for_completion();
  Step end_stream();
  asio::awaitable<std::optional<SyncResult<void>>> next_on_strand();

  net::Strand strand_;

  State state_ = State::NotIdling;
  std::string tag_;  // of the IDLE being started, running or finished
  Duration idle_period_;
  Duration answer_limit_;
  Instant period_end_;
  std::optional<ImapConnection> connection_;
  bool news_ = true;  // a change seen and not yet reported
  std::shared_ptr<std::atomic<bool>> drop_connection_;
};

}  // namespace envelark::imap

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
class IdleWatcher final : public sync::WatchStream {
 public:
  IdleWatcher(ImapConnection connection, Duration idle_period, Duration answer_limit,
              std::shared_ptr<std::atomic<bool>> drop_connection, net::Strand strand);
  ~IdleWatcher() override;

  asio::awaitable<std::optional<SyncResult<void>>> next() override;

 private:
  // A completion of the command tagged `tag` sets `ours` and its text.
  struct Completion {
    bool ours = false;
    std::string text;
  };
  // None when the caller gave up waiting.
  asio::awaitable<SyncResult<std::optional<WatchClass>>> next_watch_response(
      Duration limit, const std::string& tag, Completion& completion);
  // `connection_lost`: the connection failed, rather than the server refusing IDLE.
  std::optional<SyncResult<void>> finish(SyncError failure, bool connection_lost = true);
  // A completion of the running IDLE: the server ended it.
  bool ends_idle(const Response& response) const;
  asio::awaitable<std::optional<SyncResult<void>>> next_on_strand();

  net::Strand strand_;

  std::optional<std::string> started_tag_;  // IDLE sent, not yet accepted
  std::optional<std::string> idle_tag_;     // IDLE running
  std::optional<std::string> done_tag_;     // DONE sent, the IDLE not yet completed
  Duration idle_period_;
  Duration answer_limit_;
  Instant period_end_;
  std::optional<ImapConnection> connection_;
  bool changed_ = true;
  bool closed_ = false;
  bool finished_ = false;
  std::shared_ptr<std::atomic<bool>> drop_connection_;
};

}  // namespace envelark::imap

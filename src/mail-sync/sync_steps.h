// The steps of a sync round: change sync from a stored resume point, the first sync of the mail
// an account already holds, and the round that runs them after the replay and the folder list.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mail-sync/context.h"

namespace envelark::sync {

inline constexpr std::size_t kFirstSyncBatch = 200;
inline constexpr std::size_t kCatchUpSize = 50;
inline constexpr std::uint64_t kCatchUpEvery = 10;  // full batches

// Batches in a row that say more changes are waiting but hold none, after which a change walk
// stops asking: a server that answers so for ever would otherwise be asked for ever.
inline constexpr int kIdleChangeBatches = 3;
inline constexpr std::string_view kChangesStalled =
    "The mail server keeps saying more changes are waiting but sends none of them.";

// What an account's task remembers of change walks that stopped that way. The first is the
// server's fault for now (kChangesStalled, tried again after the task's back-off). When the next
// walk stops too, the stored position is what the server can't get past: the round starts the
// account over from the server's present state, as for a position the server can't calculate
// changes from, but no sooner than `spacing` after the last such start-over; in between it is the
// fault again. A walk that comes to its end forgives the server.
class StalledWalks {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit StalledWalks(std::chrono::steady_clock::duration spacing,
                        Clock now = std::chrono::steady_clock::now)
      : spacing_(spacing), now_(std::move(now)) {}

  // What the walk that just stopped ends with: Reset, or the fault.
  SyncError stalled();
  void walk_ended() { stalled_before_ = false; }

 private:
  std::chrono::steady_clock::duration spacing_;
  Clock now_;
  bool stalled_before_ = false;
  std::optional<std::chrono::steady_clock::time_point> started_over_;
};

// Batch after batch until the provider has nothing more: fetch what changed, store it, remove
// what is gone, save the new resume point. With `notify`, messages new to the store are handed
// to the notification thread. After kIdleChangeBatches batches in a row with more to come and
// nothing in them it stops with what the context's StalledWalks says (the fault without one).
// Store failures are thrown.
asio::awaitable<SyncResult<void>> run_change_sync(SyncContext& context, const FolderIds& folders,
                                                  std::string position, bool notify);

// Starts (or resumes) the walk over the account's mail, newest first in batches of 200 with
// progress saved after each, then hands over to change sync from the mark taken at the start.
asio::awaitable<SyncResult<void>> run_first_sync(SyncContext& context, const FolderIds& folders);

// Replay of the queued changes, then the folder list and the first sync or change sync, with the
// queued sends beside them (those due, and those that fall due meanwhile); after a Reset the
// account's resume point and first-sync progress are cleared and the first sync runs again,
// once. The round ends when both sides have; the fetching's failure comes first. `mail_in`, when
// given, runs as soon as the fetching has succeeded, while sends may still be going out.
asio::awaitable<SyncResult<void>> sync_round(SyncContext& context,
                                             std::function<void()> mail_in = {});

}  // namespace envelark::sync

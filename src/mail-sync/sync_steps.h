// The steps of a sync round: change sync from a stored resume point, the first sync of the mail
// an account already holds, and the round that runs them after the replay and the folder list.
#pragma once
#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "mail-sync/context.h"

namespace envelark::sync {

inline constexpr std::size_t kFirstSyncBatch = 200;
inline constexpr std::size_t kCatchUpSize = 50;
inline constexpr std::uint64_t kCatchUpEvery = 10;  // full batches

// Batch after batch until the provider has nothing more: fetch what changed, store it, remove
// what is gone, save the new resume point. With `notify`, messages new to the store are handed
// to the notification thread. Store failures are thrown.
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

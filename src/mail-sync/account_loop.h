// What an account's sync task runs once it holds a connected provider: a round, the maintenance
// passes, the watch, then a round after every push notice, timer tick, wake-up or due operation.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "mail-store/lookups.h"
#include "mail-sync/context.h"

namespace envelark::sync {

inline constexpr std::chrono::seconds kRoundPeriod{900};

// Runs until a round, the watch or a pass fails (that error), or the watch ends (success).
// `connected` becomes true after the first round that succeeds and is never cleared here. Store
// failures are thrown. `context.wake` must be set.
asio::awaitable<SyncResult<void>> sync_account_loop(
    SyncContext& context, bool& connected,
    std::chrono::steady_clock::duration period = kRoundPeriod);

// Ends after `delay` on the monotonic clock; a cancelled sleep simply ends.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay);

// Ends when the wall clock reaches `unix_seconds` (measured once, when the wait starts, on the
// monotonic clock); never without a time. Cancellable.
asio::awaitable<void> sleep_until_unix_time(std::optional<std::int64_t> unix_seconds);

// The account's first-sync progress, or none when the store can't say (the failure is dropped).
std::optional<std::optional<store::FirstSyncPosition>> first_sync_progress(SyncContext& context);

}  // namespace envelark::sync

// How an account stands as the user sees it, and the one place that changes it: a line in the
// sync log, the account's entry in the status map, and the "sync-status" event.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail-provider/sync_error.h"

namespace envelark::sync {

// The engine reports the contract's failures as its own.
using provider::SyncError;
using provider::SyncResult;

struct SyncHost;

struct SyncStatus {
  enum class Kind : std::uint8_t { Syncing, UpToDate, SignInNeeded, Offline };
  Kind kind = Kind::Syncing;
  Failure reason;  // Offline only: why, as the failure that stopped the account

  static SyncStatus offline(Failure why) { return {Kind::Offline, std::move(why)}; }
  // A reason in free text, without a code of its own.
  static SyncStatus offline(std::string why) {
    return offline(Failure(FailureCode::Other, std::move(why)));
  }
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// "syncing", "up-to-date", "sign-in-needed" or "offline": what the page is told.
std::string_view status_page_name(SyncStatus::Kind kind);

// One line of the sync log, line feed included: "{time} account {id}: {status}", where Offline
// carries its reason's detail quoted with control and combining characters escaped, so that a
// reason never breaks or disguises a line, then its code and host when there are ones.
std::string sync_log_line(std::uint64_t time, std::int64_t account_id, const SyncStatus& status);

// Writes the log line (the log is first moved to "sync.old.log" once above 1 MiB), stores the
// status for the account and raises "sync-status" with the account id. Nothing that fails on the
// way reaches the caller; any thread.
void record_sync_status(SyncHost& host, std::int64_t account_id, SyncStatus status);

// None when the account must sign in again; otherwise the failure to show with Offline.
std::optional<Failure> offline_reason(SyncError error);

// Whole seconds since 1970 by the wall clock; 0 for a clock before then.
std::uint64_t now_unix_seconds();

}  // namespace envelark::sync

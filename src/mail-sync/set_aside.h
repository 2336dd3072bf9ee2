// Messages the provider found but couldn't read: kept under the account's settings to be tried
// again at later rounds, each after a longer wait, and stored as their stand-in after a few
// tries, so that a server's passing fault never loses a message without a trace.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "mail-sync/context.h"

namespace envelark::sync {

// Tries after which a message that still can't be read is stored as its stand-in. The tries
// go on after that (at most a day apart), and the email replaces its stand-in once it comes.
inline constexpr std::int64_t kStandInAfter = 3;
// Messages tried again in one round.
inline constexpr std::size_t kRetriesPerRound = 20;

// One message waiting for another try.
struct SetAsideEntry {
  std::string remote_id;
  std::int64_t tries = 0;     // that failed so far
  std::int64_t next_try = 0;  // Unix seconds
  bool stand_in = false;      // its stand-in is what the store holds of it
  friend bool operator==(const SetAsideEntry&, const SetAsideEntry&) = default;
};

// The settings key the account's entries are kept under.
std::string set_aside_key(std::int64_t account_id);
// The account's entries; none for a missing or unreadable value.
std::vector<SetAsideEntry> read_set_aside(SyncContext& context);
// How long after its `tries`-th failure a message is tried again.
std::int64_t set_aside_wait(std::int64_t tries);

// The provider's fetch, with what it set aside kept for later tries, and the entries of the
// messages it did fetch forgotten (the body of a stand-in is replaced even by an email without
// text). With `reader`, a read-only connection on the store, the writer is taken only when the
// fetch set something aside or the account has entries: the first sync's reading ahead would
// otherwise wait at every batch for the write under way.
asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> fetch_keeping_set_aside(
    SyncContext& context, std::vector<std::string> remote_ids, store::Connection* reader = nullptr);

// Tries again the messages whose wait is over, one at a time; stores those that come, and the
// stand-in of those that failed often enough; forgets those the server no longer has. Only a
// failure to sign in, or of the store, ends it with an error: a message still unreadable stays
// for a later round.
asio::awaitable<SyncResult<void>> retry_set_aside(SyncContext& context, const FolderIds& folders);

}  // namespace envelark::sync

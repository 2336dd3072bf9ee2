// Bringing an account's stored mail in line with the running version's body cleaning and link
// checks, a page at a time, so that a pass cut short resumes where it stopped.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "mail-sync/context.h"

namespace envelark::sync {

// The settings keys that hold the versions an account's stored mail was cleaned and
// link-checked with. A first sync writes both with the current versions, as the mail it stores
// needs neither pass.
std::string cleaned_with_key(std::int64_t account_id);
std::string links_checked_with_key(std::int64_t account_id);

// Fetches the account's stored messages again, newest first, 200 at a time, and stores them
// through the ingest, so that every body is cleaned by the current rules. When only the first
// part of the stored version differs, only messages with a cleaned HTML body are redone. Due
// queued ops go to the server before each page, so that a fetched copy can't undo a local
// change. True when the last page was done in this call and the current version stored; false
// when the stored version is current. Store failures are thrown; the pages done before any
// failure stay done and are not fetched again.
asio::awaitable<SyncResult<bool>> recleaning_pass(SyncContext& context);

// Extracts the links of every stored cleaned body again, 100 messages at a time, puts them into
// the message's stored facts in place of the old ones and assesses the message anew (provisional
// while the account's first sync runs). Nothing reaches the server. Store failures are thrown;
// the pages done before stay done.
asio::awaitable<SyncResult<void>> link_recheck_pass(SyncContext& context);

}  // namespace envelark::sync

// A message keeps one row whatever the server calls it: a copy fetched under a new remote id
// takes over the stored row it is the same message as, when the server no longer holds the
// row's old id (another client moved it, or the server rebuilt its folder).
#pragma once
#include <asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "mail-store/records.h"
#include "mail-sync/context.h"

namespace envelark::sync {

using Renames = std::vector<std::pair<std::string, std::string>>;  // (old id, new id)

// For fetched messages new to the store: a stored message of the account with the same
// Message-ID and date under an id the server no longer holds is the same message, moved. Its row
// takes the new id now (flags, verdict and conversation kept), before the fetched copy is
// stored. A message whose old id the server still holds is a copy and keeps a row of its own.
// Returns the fetched ids that took over a row. Store failures are thrown.
asio::awaitable<SyncResult<std::vector<std::string>>> adopt_moved_messages(
    SyncContext& context, std::vector<store::MessageIdentity> fetched);

// What settles folders whose ids all changed: each stored message of such a folder whose old id
// the server no longer holds takes the new id of the message with its Message-ID and date, and
// the rest of them go. Applied by the caller together with the position that starts the folders
// over, so that a sync killed half-way leaves every message shown once.
struct Renumbering {
  Renames renames;
  std::vector<std::string> removals;
};
asio::awaitable<SyncResult<Renumbering>> plan_renumbering(
    SyncContext& context, const FolderIds& folders,
    const std::vector<RenumberedFolder>& renumbered);

}  // namespace envelark::sync

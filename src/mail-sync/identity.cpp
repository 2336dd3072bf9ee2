// Recognising a stored message under the new remote id a server gave it.
#include "mail-sync/identity.h"

#include <map>
#include <set>

#include "mail-store/ingest.h"

namespace envelark::sync {

namespace {

using Key = std::pair<std::string, std::int64_t>;  // Message-ID, date

// Returns those of `ids` that the provider reports as gone. An empty list is answered without
// asking it.
asio::awaitable<SyncResult<std::set<std::string>>> gone_of(SyncContext& context,
                                                           std::vector<std::string> ids) {
  std::set<std::string> gone;
  if (ids.empty()) co_return gone;
  auto ask = context.provider.gone_from_server(std::move(ids));
  auto answer = co_await std::move(ask);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  gone.insert(answer->begin(), answer->end());
  co_return gone;
}

}  // namespace

// Gives stored rows the new ids their messages were fetched under, and returns the fetched ids
// that took over a row. A row is renamed only when the server no longer holds its old id;
// otherwise the fetched message is a second copy.
asio::awaitable<SyncResult<std::vector<std::string>>> adopt_moved_messages(
    SyncContext& context, std::vector<store::MessageIdentity> fetched) {
  std::vector<std::pair<std::string, std::string>> candidates;  // (fetched id, stored id)
  {
    // The lock ends with this block, so the writer isn't held while the server is asked.
    auto writer = context.host.writer->lock();
    candidates = store::same_message_candidates(*writer, context.account_id, fetched);
  }
  std::vector<std::string> adopted;
  if (candidates.empty()) co_return adopted;
  std::vector<std::string> stored_ids;
  for (const auto& candidate : candidates) stored_ids.push_back(candidate.second);
  auto asking = gone_of(context, std::move(stored_ids));
  auto gone = co_await std::move(asking);
  // Nothing has been renamed yet, so a failed question leaves the store as it was.
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  Renames renames;
  // Holds both stored and fetched ids, so each takes part in one rename at most. With o1 and o2
  // gone, the candidates (n1, o1), (n1, o2), (n2, o1) give the single rename o1 to n1.
  std::set<std::string> taken;
  for (const auto& [fetched_id, stored_id] : candidates) {
    if (!gone->contains(stored_id) || taken.contains(stored_id) || taken.contains(fetched_id))
      continue;
    taken.insert(stored_id);
    taken.insert(fetched_id);
    renames.emplace_back(stored_id, fetched_id);
    adopted.push_back(fetched_id);
  }
  if (!renames.empty()) {
    auto writer = context.host.writer->lock();
    store::rename_remote_ids(*writer, context.account_id, renames);
  }
  co_return adopted;
}

// Only reads the store: the renames and removals are handed back as a plan. An error in one folder
// discards the plan for all of them.
asio::awaitable<SyncResult<Renumbering>> plan_renumbering(
    SyncContext& context, const FolderIds& folders,
    const std::vector<RenumberedFolder>& renumbered) {
  Renumbering plan;
  for (const RenumberedFolder& folder : renumbered) {
    const auto local = folders.find(folder.folder);
    if (local == folders.end()) continue;
    std::set<std::string> current;
    for (const auto& message : folder.messages) current.insert(message.remote_id);
    std::vector<store::MessageIdentity> stored;
    std::vector<std::string> fresh;  // current ids with no row yet
    {
      auto writer = context.host.writer->lock();
      stored = store::folder_identities(*writer, local->second);
      std::vector<std::string> ids(current.begin(), current.end());
      fresh = store::unstored_remote_ids(*writer, context.account_id, ids);
    }
    // Rows that already carry a current id need neither a rename nor a removal.
    std::erase_if(stored, [&](const auto& row) { return current.contains(row.remote_id); });
    std::vector<std::string> stored_ids;
    for (const auto& row : stored) stored_ids.push_back(row.remote_id);
    // A row linked here under another folder's id that the server still holds (a local move
    // not yet carried out) is no copy of this folder's.
    auto asking = gone_of(context, std::move(stored_ids));
    auto gone = co_await std::move(asking);
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    const std::set<std::string> unclaimed(fresh.begin(), fresh.end());
    // A multimap, because several messages can share a Message-ID and date.
    std::multimap<Key, std::string> by_identity;
    for (const auto& message : folder.messages) {
      // A message without a Message-ID can't be recognised, and an id that already has a row can't
      // be given to another.
      if (message.rfc_id && !message.rfc_id->empty() && unclaimed.contains(message.remote_id))
        by_identity.emplace(Key{*message.rfc_id, message.sent_at}, message.remote_id);
    }
    for (const auto& row : stored) {
      if (!gone->contains(row.remote_id)) continue;
      auto match = by_identity.end();
      if (row.rfc_id) {
        const auto [first, last] = by_identity.equal_range(Key{*row.rfc_id, row.sent_at});
        if (first != last) match = first;  // the first listed of equal ones
      }
      // Gone from the server with no counterpart left, which includes rows without a Message-ID.
      if (match == by_identity.end()) {
        plan.removals.push_back(row.remote_id);
        continue;
      }
      plan.renames.emplace_back(row.remote_id, match->second);
      // Each listed message is used up by one row. If rows a, b and c share a key with listed
      // messages 1 and 2, a becomes 1, b becomes 2 and c is removed. The erase comes last because
      // it invalidates `match`.
      by_identity.erase(match);
    }
  }
  co_return plan;
}

}  // namespace envelark::sync

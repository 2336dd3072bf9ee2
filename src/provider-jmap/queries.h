// The account's mail state, its messages newest first page by page, and what changed since a
// state: the first sync and the change sync of a JMAP account.
#pragma once
#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mail-provider/provider.h"
#include "provider-jmap/provider.h"

namespace envelark::jmap {

struct JmapChanges {
  std::vector<std::string> changed;  // "created" then "updated"
  std::vector<std::string> destroyed;
  std::string new_state;
  bool more = false;
  friend bool operator==(const JmapChanges&, const JmapChanges&) = default;
};

// Email/get with no ids: the Email state.
asio::awaitable<provider::SyncResult<std::string>> folder_mark(JmapProvider& provider);

// Email/query newest first by receivedAt, `limit` ids after `after`. A server that caps the page
// below `limit` is asked again after the last id, so only the real end gives a short page. An
// anchor deleted meanwhile is looked for among the ids this provider listed before; StartOver
// only when none of those is left either.
asio::awaitable<provider::SyncResult<std::vector<std::string>>> list_message_refs(
    JmapProvider& provider, std::optional<std::string> after, std::size_t limit);

// Email/changes since the state, at most 200.
asio::awaitable<provider::SyncResult<JmapChanges>> folder_changes(JmapProvider& provider,
                                                                  std::string since);

// The sync engine's form of the changes.
provider::ChangeBatch to_change_batch(JmapChanges changes);

}  // namespace envelark::jmap

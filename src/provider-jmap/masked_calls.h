// The masked-address calls on an open connection: whether its session offers them, the account
// they address, and the fetch, create and state change, each one method call.
#pragma once
#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "mail-provider/sync_error.h"
#include "provider-jmap/masked.h"
#include "provider-jmap/provider.h"

namespace envelark::jmap {

// Whether the session lists the masked-address capability among its own capabilities.
bool has_masked_capability(const JmapProvider& provider);
// The session's primary account for masked addresses, else the connection's mail account.
std::string masked_account_id(const JmapProvider& provider);

asio::awaitable<provider::SyncResult<std::vector<MaskedAddress>>> fetch_masked_addresses(
    JmapProvider& provider);
asio::awaitable<provider::SyncResult<MaskedAddress>> create_masked_address(JmapProvider& provider,
                                                                           std::string description);
asio::awaitable<provider::SyncResult<void>> update_masked_state(JmapProvider& provider,
                                                                std::string id, MaskedState state);

}  // namespace envelark::jmap

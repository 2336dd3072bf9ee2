// The masked-address commands of the page's dialog: the stored list, a refresh from the
// service, a new address, and a change of one address's state. The service is reached through a
// JMAP connection opened for each command; the store follows only what the service accepted.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

#include "app/call.h"
#include "mail-store/drafts.h"
#include "mail-sync/host.h"
#include "provider-jmap/provider.h"

namespace envelark::app {

struct AppState;

// {"id","email","state","description","forDomain","createdAt","lastMessageAt"}, dates null
// when absent; a list as an array.
std::string write_masked_address_json(const store::MaskedAddressRow& address);
std::string write_masked_address_list(std::span<const store::MaskedAddressRow> addresses);

// Fetches the account's addresses from the service and puts them in place of the stored ones in
// one transaction; a failure (the sentence for the user) leaves the stored rows as they were.
// The refresh command and the identities job use it.
asio::awaitable<std::expected<void, std::string>> replace_masked_addresses(AppState& state,
                                                                           std::int64_t account_id);
// The same for a caller that holds the account's credential itself, without the account checks.
asio::awaitable<std::expected<void, std::string>> replace_masked_addresses(
    jmap::JmapSettings settings, std::shared_ptr<sync::StoreWriter> writer,
    std::shared_ptr<sync::AccountCredential> credential, std::int64_t account_id);

// accountId → the stored addresses that aren't deleted.
asio::awaitable<std::string> list_masked(const Call& call, AppState& state);
// accountId → the service's addresses, stored in place of the old ones, as list_masked gives.
asio::awaitable<std::string> refresh_masked(const Call& call, AppState& state);
// accountId, description → the new address.
asio::awaitable<std::string> create_masked(const Call& call, AppState& state);
// accountId, id, to (a state name) → null.
asio::awaitable<std::string> set_masked_state(const Call& call, AppState& state);

}  // namespace envelark::app

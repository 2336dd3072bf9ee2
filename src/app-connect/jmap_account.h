// How a JMAP account's sync task connects: the session from the service's base URL with the
// token, then the provider and its ingest over the host's writer. Also where every other JMAP
// connection of the program goes, and the sign-in's first mail request.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "mail-sync/account_task.h"
#include "provider-jmap/client.h"
#include "provider-jmap/provider.h"

namespace envelark::app {

sync::ConnectAccount connect_jmap_account(std::shared_ptr<sync::StoreWriter> writer,
                                          std::int64_t account_id, std::string base_url,
                                          jmap::JmapClientOptions options);

// The Fastmail preset's base URL with the host's client settings; none without the preset.
std::optional<jmap::JmapSettings> jmap_service_settings(const sync::SyncHost& host);

// Opens the session with a new access token: the session's user name, which becomes the
// account's address, or the failure's display text. A session that names no user is a failure:
// an account without an address could be neither told apart nor reconnected.
asio::awaitable<std::expected<std::string, std::string>> jmap_session_user(
    jmap::JmapSettings settings, std::string token);

}  // namespace envelark::app

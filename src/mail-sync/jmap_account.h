// How a JMAP account's sync task connects: the session from the service's base URL with the
// token, then the provider and its ingest over the host's writer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "mail-sync/account_task.h"
#include "provider-jmap/client.h"

namespace envelark::sync {

ConnectAccount connect_jmap_account(std::shared_ptr<StoreWriter> writer, std::int64_t account_id,
                                    std::string base_url, jmap::JmapClientOptions options);

}  // namespace envelark::sync

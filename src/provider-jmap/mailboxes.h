// A JMAP account's mailboxes as the sync engine's folders, and making a folder.
#pragma once
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mail-core/json.h"
#include "mail-provider/provider.h"
#include "provider-jmap/provider.h"

namespace envelark::jmap {

// The MailProvider operation: one Mailbox/get of "id", "name" and "role" for every mailbox. A
// bare HTTP refusal other than 401 is Refused with the diagnosis of a second, plain request; a
// reply without a "list" array is a failure, never an empty account.
asio::awaitable<provider::SyncResult<std::vector<provider::RemoteFolder>>> list_remote_folders(
    JmapProvider& provider);

// A mailbox of the reply as a folder; none without an "id".
std::optional<provider::RemoteFolder> mailbox_to_folder(const core::json::Value& mailbox);

// "{status}; {finding}" after a plain Mailbox/get asked once more. Never fails.
asio::awaitable<std::string> diagnose_refusal(JmapProvider& provider, std::string status_text);

// Mailbox/set creating one mailbox of that name (no parent, no role); its id.
asio::awaitable<provider::SyncResult<std::string>> create_folder(JmapProvider& provider,
                                                                 std::string name);

}  // namespace envelark::jmap

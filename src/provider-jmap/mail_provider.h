// A connected JMAP account as the sync engine drives it: the nine provider operations over one
// JmapProvider, and the ingest that stores what it fetches.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mail-provider/provider.h"
#include "mail-store/fetched.h"
#include "provider-jmap/provider.h"

namespace envelark::jmap {

// The provider and the ingest that stores what it fetches, as the account's sync task takes them.
struct JmapMailAccount {
  std::unique_ptr<provider::MailProvider> provider;
  std::function<void(const store::FolderMap&, std::vector<store::IncomingMessage>)> ingest;
};

// The provider owns its connection. It remembers the mailbox ids of its last folder listing, so
// that a fetched message in a mailbox listed since is fetched again after the next listing
// instead of being stored in no folder. The ids it lists are kept in the setting
// "jmap-listed:{account id}" over `writer`, so that a first sync resumed by a later connection
// can still go on when the message it stopped after was deleted. The ingest is
// ingest_jmap_message over `writer`, with the connection's session and trusted servers.
JmapMailAccount jmap_mail_account(JmapProvider connection, std::int64_t account_id,
                                  store::StoreWriter writer);

}  // namespace envelark::jmap

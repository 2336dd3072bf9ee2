// Sending a queued mail: the search for a copy an earlier attempt delivered, the hold-back after
// an uncertain attempt, the submission, and the copy filed in Sent.
#pragma once
#include <asio/awaitable.hpp>
#include <string_view>

#include "provider-imap/session.h"

namespace envelark::imap {

// Whether the mail with this Message-ID (no angle brackets) is on the server already: on Gmail
// among the last 100 messages of All Mail, else through a search in its synced folders; on other
// servers in the Sent folder. A draft with the same Message-ID is no copy of the sent mail.
asio::awaitable<SyncResult<bool>> sent_copy_search(ImapConnectionSlot& slot,
                                                   std::string_view message_id);

}  // namespace envelark::imap

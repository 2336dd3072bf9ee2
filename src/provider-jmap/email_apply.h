// Carrying queued changes to a JMAP server: read, flag and move as one Email/set update each,
// and sends through Email/set and EmailSubmission/set.
#pragma once
#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "mail-provider/sync_error.h"
#include "mail-store/ops.h"
#include "provider-jmap/provider.h"

namespace envelark::jmap {

// The provider's apply_op: success, Refused (give the op up), SignInNeeded, or another code
// (later).
asio::awaitable<provider::SyncResult<void>> apply_jmap_op(JmapProvider& provider, store::MailOp op);

// One Email/set giving every listed message the patch (a JSON object text).
asio::awaitable<provider::SyncResult<void>> update_jmap_emails(JmapProvider& provider,
                                                               std::vector<std::string> ids,
                                                               std::string patch);

// The send: done at once when an earlier try's message was sent; else the identity (or a
// masked address the account may send from), the uploads one by one, then one request that
// creates the message (clearing away drafts earlier tries left) and submits it. Done only when
// the server confirms both.
asio::awaitable<provider::SyncResult<void>> send_via_jmap(JmapProvider& provider,
                                                          store::OutgoingMail mail);

}  // namespace envelark::jmap

// The Email/set update that carries a queued read, flag or move change to the server, and the
// reading of its reply. Pure functions; the provider sends what they build.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/json.h"
#include "mail-provider/sync_error.h"
#include "mail-store/ops.h"
#include "provider-jmap/method_args.h"

namespace envelark::jmap {

// The patch every message of the op gets, as a JSON object text: "keywords/$seen" or
// "keywords/$flagged" set to true or null, or for a move "mailboxIds/{id}" null for each folder
// left and true for each entered (an id in both ends true; repeats give one entry). A send has
// no patch: "{}".
std::string email_patch(const store::MailOp& op);

// The Email/set arguments: the account and one "update" entry per distinct id, in byte order of
// the ids, each holding `patch`.
EmailSetArgs email_update_arguments(std::string_view account_id, std::span<const std::string> ids,
                                    std::string_view patch);

// The outcome of the update from the method responses: success when every message was updated
// or only "notFound" was reported; refused with the set error's type (of the smallest id in byte
// order), or "refused"; temporary when the reply is unusable (no Email/set response, arguments
// that are no object, a "notUpdated" that is neither an object nor null).
provider::SyncResult<void> read_update_reply(std::span<const core::json::Value> responses);

}  // namespace envelark::jmap

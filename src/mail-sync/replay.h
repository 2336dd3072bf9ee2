// Carrying an account's queued changes and sends to the server, oldest first, with a growing
// delay after temporary failures and an undo after refusals.
#pragma once
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "mail-sync/context.h"

namespace envelark::sync {

// The delay before the next try of an op that failed `attempts` times before this failure:
// 15 s doubling to 900 s, for ever.
std::int64_t op_back_off(std::int64_t attempts);

// Which due ops a pass carries: changes to messages and sends go separately, so that a slow
// submission server never holds up the changes (or the fetching after them).
enum class QueuedOps { All, Changes, Sends };

// Tries every due op of those kinds in order. Done: deleted. A final failure (is_final): deleted,
// the affected messages fetched again as the server has them, the user told (a send comes back
// as a draft). SignInNeeded: stops with the row as it was. Anything else: the op waits out its
// back-off, with the reason kept, and so does every later op of those kinds (this pass ends with
// success); a send that has failed so kSendTriesBeforeTelling times raises "mail-changed", so that
// the list of mail not sent yet shows why. Store failures are thrown. With `tried`, it counts the
// ops it carried (or tried to carry) to the server.
asio::awaitable<SyncResult<void>> replay_pending_ops(SyncContext& context,
                                                     std::size_t* tried = nullptr,
                                                     QueuedOps kinds = QueuedOps::All);

}  // namespace envelark::sync

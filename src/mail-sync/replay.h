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

// Tries every due op in order. Done: deleted. Refused: deleted, the affected messages fetched
// again as the server has them, the user told (a send comes back as a draft). NeedsSignIn: stops
// with the row as it was. Anything else: the op waits out its back-off and so does every later
// op (this pass ends with success). Store failures are thrown. With `tried`, it counts the ops
// it carried (or tried to carry) to the server.
asio::awaitable<SyncResult<void>> replay_pending_ops(SyncContext& context,
                                                     std::size_t* tried = nullptr);

}  // namespace envelark::sync

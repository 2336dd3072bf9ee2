// The local half of the message actions: marking read and flagged, snoozing and taking a snooze
// back. Each makes its change and queues the ops that carry it to the server in one transaction
// on the writer, so the store never holds a change without its op, or an op without its change.
//
// The action commands call these with the writer held and wake the account's sync task after
// letting it go. "Fails" below means a store error, after which nothing has changed.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mail-store/connection.h"
#include "mail-store/records.h"

namespace envelark::store {

// Marks every message of the conversation read (or unread) and queues one "set-read" op naming
// the messages whose state changed (none when none did). Returns the conversation's account.
// Fails for an unknown conversation.
std::int64_t set_conversation_read(Connection& connection, std::int64_t conversation_id, bool read);

// Flagging flags the newest message (ties to the greater id) and queues a "set-flagged" op for
// it even when it was flagged already; clearing unflags every message and queues an op naming
// those that were flagged (none when none was). Returns the conversation's account.
std::int64_t set_conversation_flagged(Connection& connection, std::int64_t conversation_id,
                                      bool flagged);

// Marks every unread message of the folder read, whatever other folders it lies in, recounts
// their conversations and queues "set-read" ops of at most kFolderReadChunk messages each.
// Returns the folder's account. Fails for an unknown folder.
inline constexpr std::size_t kFolderReadChunk = 500;
std::int64_t mark_folder_read(Connection& connection, std::int64_t folder_id);

// The undo record of a snooze: the move into the Snoozed folder, and the two ops that bring the
// messages back (the move, then the mark-unread); no ops when nothing moved.
struct Snoozed {
  Moved moved;
  std::vector<std::int64_t> back;
  friend bool operator==(const Snoozed&, const Snoozed&) = default;
};

// Moves the conversation's messages that are in `from` to `snoozed_folder` (queued due at once)
// and queues their return to `from` and their mark-unread, both due at `until`, all in one
// transaction: mail never waits in the Snoozed folder without its way back. Both folders must
// belong to the conversation's account.
Snoozed snooze_conversation(Connection& connection, std::int64_t conversation_id, std::int64_t from,
                            std::int64_t snoozed_folder, std::int64_t until);

// Withdraws both return ops and moves the messages back at once (a move queued due at once), in
// one transaction. False, with nothing changed, when a return op has been tried, is under way or
// is gone; only return ops of the record's account are withdrawn.
bool undo_snooze(Connection& connection, const Snoozed& snoozed);

// The account's folder whose name is `name`, ASCII letters compared without regard to case.
std::optional<std::int64_t> find_folder_by_name(Connection& connection, std::int64_t account_id,
                                                std::string_view name);

}  // namespace envelark::store

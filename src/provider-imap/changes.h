// Carrying queued changes to the server on a locked slot: flags, moves, and Gmail's labels. UIDs
// go out in chunks of at most 500 per command, one folder at a time.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provider-imap/listing.h"  // kMessageGone
#include "provider-imap/session.h"

namespace envelark::imap {

inline constexpr std::size_t kUidChunk = 500;

// Sets (add) or clears one flag ("\Seen", "\Flagged") on the messages. A message that is no
// longer on the server is left out, and the change is done all the same.
asio::awaitable<SyncResult<void>> store_imap_flags(ImapConnectionSlot& slot,
                                                   const std::vector<std::string>& messages,
                                                   std::string_view flag, bool add);

// UID MOVE from one folder to another. On servers other than Gmail the new UIDs the server
// reports are remembered in the slot, so that a later change of a moved message still finds it.
asio::awaitable<SyncResult<void>> move_imap_messages(ImapConnectionSlot& slot,
                                                     std::string_view source,
                                                     const std::vector<std::uint32_t>& uids,
                                                     std::string_view destination);

// Adds (sign '+') or removes (sign '-') Gmail labels on UIDs of All Mail; nothing for no labels.
asio::awaitable<SyncResult<void>> set_gmail_labels(ImapConnectionSlot& slot,
                                                   std::string_view all_mail,
                                                   const std::vector<std::uint32_t>& uids,
                                                   const std::vector<std::string>& labels,
                                                   char sign);

// A move of the messages out of `remove` into `add` (folder remote names): a MOVE to the first
// of `add` on most servers; on Gmail a MOVE into or out of Trash and Spam and label changes for
// every other folder.
asio::awaitable<SyncResult<void>> move_imap_change(ImapConnectionSlot& slot,
                                                   const std::vector<std::string>& messages,
                                                   const std::vector<std::string>& remove,
                                                   const std::vector<std::string>& add);

// Of these remote ids, those the server holds no more: a UID gone from its folder, a folder whose
// UIDVALIDITY changed or that is no longer listed. Nothing on Gmail, whose ids survive moves; an
// id of neither form gets no answer.
asio::awaitable<SyncResult<std::vector<std::string>>> imap_gone_from_server(
    ImapConnectionSlot& slot, const std::vector<std::string>& remote_ids);

// "3:5,7" and the like as the UIDs they stand for, in order; none for a malformed set or one
// that stands for more than `most` UIDs.
std::optional<std::vector<std::uint32_t>> expand_uid_set(std::string_view text, std::size_t most);

}  // namespace envelark::imap

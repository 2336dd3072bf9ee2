// The command steps of the provider's operations on a locked slot: folders, selection, search,
// finding a message by its remote id, and the account's starting position.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider-imap/layout.h"
#include "provider-imap/position.h"
#include "provider-imap/session.h"

namespace envelark::imap {

// Always asks the server (LIST "" "*"), stores the new layout in the slot and returns it.
asio::awaitable<SyncResult<std::shared_ptr<const FolderLayout>>> list_imap_folders(
    ImapConnectionSlot& slot);
// The slot's layout, listed first when it has none.
asio::awaitable<SyncResult<std::shared_ptr<const FolderLayout>>> known_imap_folders(
    ImapConnectionSlot& slot);

// SELECT with CONDSTORE, read into a Mark; Refused when the folder reports no change counters.
asio::awaitable<SyncResult<Mark>> send_select_command(ImapConnection& connection,
                                                      std::string_view remote_name);
// Selects the folder and records it; a folder the server reports gone drops the layout.
asio::awaitable<SyncResult<Mark>> select_imap_folder(ImapConnectionSlot& slot,
                                                     std::string_view remote_name);
// The recorded Mark when the folder is already selected, else a SELECT.
asio::awaitable<SyncResult<Mark>> ensure_imap_folder_selected(ImapConnectionSlot& slot,
                                                              std::string_view remote_name);
// A folder's message count, next UID and UID validity by STATUS, which leaves the selection as it
// is; none when the command fails or its answer lacks one of them, so that the caller can fall
// back on SELECT, which reports what is wrong.
struct FolderStatus {
  std::uint32_t messages = 0;
  std::uint32_t next = 0;
  std::uint32_t validity = 0;
};
asio::awaitable<std::optional<FolderStatus>> imap_folder_status(ImapConnectionSlot& slot,
                                                                std::string_view remote_name);
// UID SEARCH with criteria the caller built (its quoting included); the UIDs in server order.
asio::awaitable<SyncResult<std::vector<std::uint32_t>>> uid_search(ImapConnectionSlot& slot,
                                                                   std::string_view criteria);

struct MessageLocation {
  std::string folder;
  std::uint32_t uid = 0;
  friend bool operator==(const MessageLocation&, const MessageLocation&) = default;
};

// Where a message lives now: by the folder and UID in its remote id on most servers, by a search
// for its X-GM-MSGID in the synced folders on Gmail. None when it can't be found.
asio::awaitable<SyncResult<std::optional<MessageLocation>>> locate_imap_message(
    ImapConnectionSlot& slot, std::string_view remote_id, const FolderLayout& layout);

// A fresh SELECT of every synced folder, as position JSON.
asio::awaitable<SyncResult<std::string>> imap_folder_mark(ImapConnectionSlot& slot);

// Finds or creates the folder with this display name and returns its remote name.
asio::awaitable<SyncResult<std::string>> imap_create_folder(ImapConnectionSlot& slot,
                                                            std::string_view name);

}  // namespace envelark::imap

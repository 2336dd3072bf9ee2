// The contract between the sync engine and an account's mail service (IMAP and SMTP, or JMAP).
#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail-store/ops.h"
#include "mail-store/types.h"
#include "mail-sync/sync_error.h"

namespace envelark::sync {

using FolderRole = store::Role;

// A folder as the provider lists it. The remote name is the folder's remote id in the store.
struct RemoteFolder {
  std::string remote_name;
  std::string display_name;
  FolderRole role = FolderRole::Custom;
  friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
};

// News from the server between sync rounds. Each item is a wake (a sync round is due) or a
// failure, and after a failure only the end follows; none is the end of the stream.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  virtual asio::awaitable<std::optional<SyncResult<void>>> next() = 0;
};

// One account's mail service, connected. The engine runs one operation at a time from its own
// task; every operation fails with a SyncError whose kind tells the engine what to do next.
class MailProvider {
 public:
  virtual ~MailProvider() = default;

  // The account's folders in the provider's order; also refreshes the provider's folder cache.
  virtual asio::awaitable<SyncResult<std::vector<RemoteFolder>>> list_remote_folders() = 0;

  // The account's current position as text that only the provider reads back; the engine stores
  // it unchanged as the account's sync state.
  virtual asio::awaitable<SyncResult<std::string>> folder_mark() = 0;

  // Makes sure a folder with this display name exists and returns its remote name; a folder that
  // already exists counts as made.
  virtual asio::awaitable<SyncResult<std::string>> create_folder(std::string name) = 0;

  // The stream the engine waits on between rounds, beside its own wake-ups.
  virtual asio::awaitable<SyncResult<std::unique_ptr<WatchStream>>> watch() = 0;

  // Carries one queued change (or send) to the server. Refused: give it up; NeedsSignIn: stop;
  // anything else: try it again later.
  virtual asio::awaitable<SyncResult<void>> apply_op(store::MailOp op) = 0;
};

}  // namespace envelark::sync

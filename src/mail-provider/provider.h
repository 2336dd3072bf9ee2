// The contract between the sync engine and an account's mail service (IMAP and SMTP, or JMAP).
#pragma once
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail-provider/sync_error.h"
#include "mail-store/ops.h"
#include "mail-store/records.h"
#include "mail-store/types.h"

namespace envelark::provider {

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

// A folder whose remote ids all changed at once (IMAP: a new UIDVALIDITY), with what it holds
// now under the new ids. The engine gives the stored copies the new ids by Message-ID and date
// and removes the rest, together with the position that starts the folder over.
struct RenumberedFolder {
  std::string folder;  // its remote id
  std::vector<store::MessageIdentity> messages;
  friend bool operator==(const RenumberedFolder&, const RenumberedFolder&) = default;
};

// What changed on the server since a stored position.
struct ChangeBatch {
  std::vector<std::string> changed;  // remote ids new or changed since then, each once
  std::vector<std::string> removed;  // remote ids the server reports deleted (IMAP: never)
  std::string position;              // to store once the changes are applied
  // When the provider checked everything: every remote id still on the server (repeats
  // possible). Stored messages missing from it are gone.
  std::optional<std::vector<std::string>> present;
  bool more = false;  // changes were left for a later call
  std::vector<RenumberedFolder> renumbered{};
  friend bool operator==(const ChangeBatch&, const ChangeBatch&) = default;
};

// A message the provider found on the server but couldn't read, even fetched on its own (the
// server refused it, or its answer couldn't be read): left out of the fetch's result so that
// the rest is stored, and handed over to be tried again later.
struct SetAsideMessage {
  std::string remote_id;
  // What can be stored in its place when trying again doesn't help: what the server could say
  // of it (its folder, flags, date and, where it could tell, its headers) and a note that the
  // email itself couldn't be read.
  store::IncomingMessage stand_in;
  friend bool operator==(const SetAsideMessage&, const SetAsideMessage&) = default;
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

  // The next `wanted` remote ids of the first sync, newest first, continuing below `after`
  // (none for the first batch). Reset when `after` is no longer where the listing left it.
  virtual asio::awaitable<SyncResult<std::vector<std::string>>> list_message_refs(
      std::optional<std::string> after, std::size_t wanted) = 0;

  // The messages of these remote ids that could be fetched, in the order they were fetched;
  // ids that can't be found are left out.
  virtual asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> fetch_messages(
      std::vector<std::string> remote_ids) = 0;

  // What changed since the stored position text. Reset when the account must be synced again
  // from the start.
  virtual asio::awaitable<SyncResult<ChangeBatch>> folder_changes(std::string position) = 0;

  // The stream the engine waits on between rounds, beside its own wake-ups.
  virtual asio::awaitable<SyncResult<std::unique_ptr<WatchStream>>> watch() = 0;

  // Makes sure a folder with this display name exists and returns its remote name; a folder that
  // already exists counts as made.
  virtual asio::awaitable<SyncResult<std::string>> create_folder(std::string name) = 0;

  // The bytes of an attachment, given its stored part reference exactly as the provider made
  // it, undone from their transfer encoding.
  virtual asio::awaitable<SyncResult<std::string>> fetch_part(std::string part_key) = 0;

  // Carries one queued change (or send) to the server. A final failure (is_final): give it up;
  // SignInNeeded: stop; anything else: try it again later.
  virtual asio::awaitable<SyncResult<void>> apply_op(store::MailOp op) = 0;

  // The new remote ids (old id, new id) that the moves of the ops applied so far gave messages,
  // on servers whose ids change with the folder; each pair is handed over once. The replay
  // renames its stored rows with them, so that a moved message keeps its local id (and what the
  // page holds of it, such as an Undo) instead of coming back as a new message.
  virtual std::vector<std::pair<std::string, std::string>> take_moved_ids() { return {}; }

  // The messages that the fetches so far set aside, each handed over once.
  virtual std::vector<SetAsideMessage> take_set_aside() { return {}; }

  // Of these remote ids, those the server certainly holds no more (asked now, not from a
  // listing); none for a provider whose ids never change when a message moves.
  virtual asio::awaitable<SyncResult<std::vector<std::string>>> gone_from_server(
      std::vector<std::string> remote_ids) {
    (void)remote_ids;
    co_return std::vector<std::string>{};
  }
};

}  // namespace envelark::provider

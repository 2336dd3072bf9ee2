// The one state every command body and long-lived task reaches: the store's two connections,
// the data directory's paths, and the per-account tables that the sync engine keeps.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/states.h"
#include "mail-store/connection.h"
#include "mail-sync/host.h"
#include "net/async_mutex.h"

namespace envelark::app {

// The file of the last save into Downloads, with the identity it was created with, so that taking
// the save back removes that file and never one put under its name later.
struct SavedFile {
  std::filesystem::path path;
  // What tells that file from a later one under the same name (which may reuse its inode).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const SavedFile&, const SavedFile&) = default;
};

struct AppState {
  // Every change to the store, and every read not made through `reader`, goes through the
  // writer. Never hold it across network I/O or a keyring call.
  std::shared_ptr<Locked<store::Connection>> writer;
  // The read-only connection of the reading commands; it never waits for the writer.
  Locked<store::Connection> reader;
  // What the sync engine shares with the commands: the writer again, the sync log, the
  // accounts' statuses and the events (its `emit` is set once the application handle exists).
  std::shared_ptr<sync::SyncHost> sync = std::make_shared<sync::SyncHost>();
  Locked<std::optional<SavedFile>> last_saved;
  // Held while an account's Snoozed folder is looked for and made on its server.
  net::AsyncMutex snoozed_folder_lock;
  std::filesystem::path outbox;
  std::filesystem::path parts;
  std::filesystem::path data_dir;

  AppState(store::Connection writer_connection, store::Connection reader_connection,
           std::filesystem::path dir);
};

}  // namespace envelark::app

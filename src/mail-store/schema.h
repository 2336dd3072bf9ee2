// Opening mail.db and bringing its schema up to date.
//
// The schema is only ever built by the numbered migration steps, run in order, so a new file
// and one migrated from any older version end up identical. Only the start-up code calls these,
// on the writer, before anything else touches the store.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "mail-store/connection.h"

namespace envelark::store {

// The schema version of the last migration step; a file records it in `user_version`.
inline constexpr int kSchemaVersion = 27;

// Runs "PRAGMA name = 'value'" on the connection.
void set_pragma(Connection& connection, std::string_view name, std::string_view value);

// Brings the file to kSchemaVersion, one committed step at a time, then applies the repairs
// for files that an earlier program left without the per-account contacts or the drafts
// table. A failing step is rolled back and leaves the file at the version before it. A file
// written by a later program (a higher version) is left exactly as it is.
void migrate_schema(Connection& writer);

// Runs the steps up to `version` only, without the repairs; for building older files in tests.
void migrate_schema_to(Connection& writer, int version);

// The step texts, step 1 first.
std::span<const std::string_view> migration_steps();

// Drops the connection's cached statements and closes it; errors from closing are ignored.
void close_connection(Connection& connection);

// The store's two connections: every change goes through the writer; the reader sees the last
// committed state while the writer writes.
struct StoreConnections {
  Connection writer;
  Connection reader;
};

// Opens `file` as the writer (created if missing; write-ahead log, foreign keys on), migrates
// it, then opens it again read-only. Errors name the file and leave it unchanged.
StoreConnections open_store(const std::filesystem::path& file);

// A read-only connection on a store's file, its temporary tables kept in memory.
Connection open_store_reader(const std::filesystem::path& file);

// A read-only connection on the file `writer` has open; none for a store without a file, or
// when it can't be opened (the caller then reads through the writer, as without one).
std::optional<Connection> open_reader_beside(Connection& writer);

}  // namespace envelark::store

// Helpers shared by the store's tests: a scratch folder and readers of a file's schema.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mail-store/connection.h"

namespace envelark::store::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A writer on `file` with the store's pragmas set, and no migration run.
Connection open_writer(const std::filesystem::path& file);

// Every table's columns (name, declared type, not-null, default, key position, hidden) and
// every schema object's SQL, in name order: two files with equal dumps have equal schemas.
std::string dump_schema(Connection& connection);

// The first column of the first row of `sql` as an integer.
std::int64_t scalar_int(Connection& connection, const std::string& sql);

}  // namespace envelark::store::testing

#include <cstdint>
#include <string_view>

#include "mail-store/records.h"
#include "mail-store/schema.h"

namespace envelark::store::testing {

// A plain unread message from Pat to me@home.example, with the given ids, in `folder` when that
// is non-zero.
NewMessage plain_message(std::int64_t account_id, std::string remote_id, std::string thread_id,
                         std::int64_t sent_at, std::int64_t folder = 0);

// A fresh, migrated store in a scratch folder, with helpers that add accounts and folders.
class StoreTest : public ::testing::Test {
 protected:
  // An account row with this id and address (label, look and service fixed).
  void add_account(std::int64_t id, std::string_view address, std::string_view service = "imap");
  // A folder of the account; returns its id.
  std::int64_t add_folder(std::int64_t account_id, std::string_view remote_id, Role role);
  // A plain message of the account with the given ids, in `folder` when that is non-zero.
  static NewMessage message(std::int64_t account_id, std::string remote_id, std::string thread_id,
                            std::int64_t sent_at, std::int64_t folder = 0) {
    return plain_message(account_id, std::move(remote_id), std::move(thread_id), sent_at, folder);
  }
  // The id of the account's message with this remote id.
  std::int64_t message_id(std::int64_t account_id, std::string_view remote_id);
  // The rowids of messages_fts rows that match the FTS5 expression, ascending.
  std::vector<std::int64_t> search_rows(std::string_view match);

  TempDir dir_;
  StoreConnections store_ = open_store(dir_ / "mail.db");
  Connection& db_ = store_.writer;
};

}  // namespace envelark::store::testing

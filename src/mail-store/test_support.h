// Helpers shared by the store's tests: a scratch folder and readers of a file's schema.
#pragma once
#include <filesystem>
#include <string>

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

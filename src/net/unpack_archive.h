// Unpacking a downloaded archive (tar in any of libarchive's compressions, or zip) into a folder,
// refusing any member that would land outside it.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace envelark::net {

// Extracts every member of `archive` below `folder` (which must exist). A member with an absolute
// path or a ".." component, one that would be written through a link, a hard link, or a symbolic
// link whose target leaves the folder fails the whole unpack; what was written until then stays
// for the caller to remove. Device files and other special members are refused too. Blocking.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& folder);

// The same for an archive held in memory.
std::expected<void, std::string> unpack_archive_bytes(std::string_view archive,
                                                      const std::filesystem::path& folder);

// A member that passed the checks: its name as the archive gives it, whether it is a regular
// file, and its permission bits.
struct ArchiveMember {
  std::string_view name;
  bool regular_file = false;
  unsigned permissions = 0;
};

// Reads every member of an archive in memory under the same checks as the unpacking, writing
// nothing; `seen` gets each member that passed.
std::expected<void, std::string> check_archive_bytes(
    std::string_view archive, const std::function<void(const ArchiveMember&)>& seen);

}  // namespace envelark::net

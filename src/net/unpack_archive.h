// Unpacking a downloaded archive (tar in any of libarchive's compressions, or zip) into a folder,
// refusing any member that would land outside it.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace envelark::net {

// Extracts every member of `archive` below `folder` (which must exist). A member with an absolute
// path or a ".." component, one that would be written through a link, a hard link, or a symbolic
// link whose target leaves the folder fails the whole unpack; what was written until then stays
// for the caller to remove. Device files and other special members are refused too. Blocking.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& folder);

}  // namespace envelark::net

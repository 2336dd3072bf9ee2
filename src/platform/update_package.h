// The update packages' own layer: the detached minisign signature checked against the
// configured public key, the archive's members checked, and the install beside the program
// (a new folder per version, switched in through one "current" link) with the restart into it.
//
// Plain blocking work on memory and files; any thread.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::platform {

// Whether `signature` (Base64 of a minisign signature file) signs `data` with the key of
// `public_key` (Base64 of a minisign public-key file), trusted comment included. Both the
// plain and the pre-hashed (BLAKE2b) signatures are accepted.
std::expected<void, std::string> verify_minisign(std::string_view public_key,
                                                 std::string_view signature, std::string_view data);

// The program's file inside a package, at the archive's top.
inline constexpr std::string_view kPackageProgram = "envelark";

// Reads the whole archive in memory and refuses it for any member that would land outside the
// folder it unpacks into (an absolute path, "..", a link pointing out, a hard link, a device),
// for a broken archive, and for one without an executable program file.
std::expected<void, std::string> check_package(std::string_view archive);

// Unpacks `archive` into the new folder "envelark-{version}" in `install_root` and points the
// link "current" there in one step; the program to start. On any failure nothing of it is left
// and "current" is as it was.
std::expected<std::filesystem::path, std::string> install_package(
    std::string_view archive, const std::filesystem::path& install_root, std::string_view version);

// Replaces this process with `program`, given `arguments` (its own name first). Returns only
// when that failed, with the reason.
std::string restart_program(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

}  // namespace envelark::platform

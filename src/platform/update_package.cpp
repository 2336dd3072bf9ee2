// Update packages: minisign signatures with libsodium, archives with libarchive.
#include "platform/update_package.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "base/hex.h"
#include "net/unpack_archive.h"

namespace envelark::platform {

namespace {

// Takes an update from bytes in memory to a running program: verify_minisign checks who signed the
// bytes, check_package looks at the archive's members, install_package unpacks and switches to the
// new version, and restart_program replaces the process. The functions share no state.
// install_package repeats the member check itself but looks at no signature, so a caller has to
// run verify_minisign first. The install prepares its folder and link under temporary names and
// puts both in place by renaming.
constexpr std::size_t kKeyIdBytes = 8;

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Line breaks are skipped, while other foreign characters fail, because no end pointer is passed
  // to report where decoding stopped. Decoded bytes never outnumber the characters, so `out` is
  // large enough.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line, but empty lines in between are kept, since verify_minisign
  // picks lines by position. The views point into `text`, which has to outlive them.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Whether a member is the program's file at the archive's top ("envelark" or "./envelark").
bool is_top_program(std::string_view name) {
  // Empty and "." parts are skipped and a second real part refuses the name: "./envelark" leaves
  // "envelark" and passes, "lib/envelark" fails at its second part.
  std::string_view only;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (!only.empty()) return false;
      only = part;
    }
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return only == kPackageProgram;
}

std::string random_suffix() {
  unsigned char raw[6];
  randombytes_buf(raw, sizeof raw);
  return lower_hex(raw);
}

bool plain_version(std::string_view version) {
  // The version becomes part of a folder name, so a slash must not get through; "../0.3.0" already
  // fails at its leading dot.
  if (version.empty() || version.front() == '.') return false;
  for (char c : version)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '-' || c == '_' || c == '+'))
      return false;
  return true;
}

}  // namespace

std::expected<void, std::string> verify_minisign(std::string_view public_key,
                                                 std::string_view signature,
                                                 std::string_view data) {
  if (sodium_init() < 0) return std::unexpected("the signature library didn't start");
  auto key_file = from_base64(public_key);
  if (!key_file) return std::unexpected("the update key isn't Base64");
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return std::unexpected("the update key isn't a minisign key");
  auto key = from_base64(key_lines[1]);
  // The decoded line is 2 tag bytes, 8 of key id and 32 of key, 42 in all. Checking the size first
  // keeps the offsets used below inside it.
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      key->substr(0, 2) != "Ed")
    return std::unexpected("the update key isn't a minisign key");

  auto signature_file = from_base64(signature);
  if (!signature_file) return std::unexpected("the signature isn't Base64");
  auto lines = lines_of(*signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted))
    return std::unexpected("the signature isn't a minisign signature");
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // The signature line has to be 2 + 8 + 64 = 74 bytes and the global one 64, since libsodium
  // reads fixed lengths through bare pointers.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return std::unexpected("the signature isn't a minisign signature");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected("the signature's algorithm isn't known");
  // Matching ids prove nothing by themselves; this tells a wrong key apart from changed data
  // before the real check below.
  if (sig->substr(2, kKeyIdBytes) != key->substr(2, kKeyIdBytes))
    return std::unexpected("the package was signed with another key");
  const unsigned char* pk = bytes(*key) + 2 + kKeyIdBytes;
  const std::string_view raw_sig = std::string_view(*sig).substr(2 + kKeyIdBytes);

  std::string message(data);
  if (algorithm == "ED") {
    // In the "ED" form the signature is over the 64-byte unkeyed hash, so the hash takes the
    // data's place as the message.
    message.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       bytes(data), data.size(), nullptr, 0);
  }
  if (crypto_sign_verify_detached(bytes(raw_sig), bytes(message), message.size(), pk) != 0)
    return std::unexpected("the package's signature doesn't match");
  // The global signature covers the raw signature followed by the comment without its prefix, so a
  // comment can't be edited or moved to another signature.
  const std::string signed_comment =
      std::string(raw_sig) + std::string(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  pk) != 0)
    return std::unexpected("the signature's trusted comment doesn't match");
  return {};
}

std::expected<void, std::string> check_package(std::string_view archive) {
  bool has_program = false;
  auto checked = net::check_archive_bytes(archive, [&](const net::ArchiveMember& member) {
    if (member.regular_file && (member.permissions & 0100) && is_top_program(member.name))
      has_program = true;
  });
  // Looked at before `has_program`, so a broken archive is reported as such and not as one without
  // a program.
  if (!checked) return std::unexpected("the package can't be used: " + checked.error());
  if (!has_program) return std::unexpected("the package holds no program");
  return {};
}

std::expected<std::filesystem::path, std::string> install_package(
    std::string_view archive, const std::filesystem::path& install_root, std::string_view version) {
  namespace fs = std::filesystem;
  if (!plain_version(version)) return std::unexpected("the update's version can't name a folder");
  // Runs before anything is written, so a package refused here leaves the disk untouched.
  if (auto checked = check_package(archive); !checked) return std::unexpected(checked.error());
  std::error_code ec;
  // Without links on the way in, libarchive's link check below sees only the package's own.
  const fs::path root = fs::canonical(install_root, ec);
  if (ec) return std::unexpected("the install folder isn't there: " + ec.message());
  const std::string folder_name = "envelark-" + std::string(version);
  // Staging sits in `root` itself so that the rename below doesn't cross file systems; the random
  // suffix keeps two tries apart.
  const fs::path staging = root / ("." + folder_name + ".partial-" + random_suffix());
  const fs::path folder = root / folder_name;
  auto clean_up = [&] { fs::remove_all(staging, ec); };
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("can't make the new folder: " + ec.message());

  auto unpacked = net::unpack_archive_bytes(archive, staging);
  if (!unpacked) {
    clean_up();
    return std::unexpected("can't unpack the package: " + unpacked.error());
  }

  // An earlier try at the same version is replaced; the running folder is never this one,
  // since an update is always newer than what runs.
  fs::remove_all(folder, ec);
  // Renaming onto a folder that still has entries fails, which is why the old one has to go first.
  fs::rename(staging, folder, ec);
  if (ec) {
    clean_up();
    return std::unexpected("can't put the new folder in place: " + ec.message());
  }
  const fs::path link = root / ("current.new-" + random_suffix());
  // The target is relative, so the link reads "envelark-0.3.0" and still holds when the whole
  // install folder is moved.
  fs::create_directory_symlink(folder_name, link, ec);
  // A symlink can't be created over an existing name, but a rename replaces "current" in one step,
  // so a reader finds the old target or the new one and no gap between.
  if (!ec) fs::rename(link, root / "current", ec);
  if (ec) {
    fs::remove(link, ec);
    fs::remove_all(folder, ec);
    return std::unexpected("can't switch to the new folder");
  }
  return root / "current" / std::string(kPackageProgram);
}

std::string restart_program(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers borrow from `arguments`; execv doesn't write through them, though its parameter
  // type isn't const.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace envelark::platform

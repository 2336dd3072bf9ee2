// Update packages: minisign signatures with libsodium, archives with libarchive.
#include "platform/update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "base/hex.h"

namespace envelark::platform {

namespace {

constexpr std::size_t kKeyIdBytes = 8;

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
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

// A member's path as the parts it names, or none for one that could leave the folder.
std::optional<std::vector<std::string>> member_parts(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

// A link's target read from the folder that holds the link must stay inside the package.
bool link_stays_inside(std::size_t link_depth, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(link_depth);
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
  }
  return true;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

std::string archive_text(struct archive* a, std::string_view doing) {
  const char* text = archive_error_string(a);
  return std::string(doing) + ": " + (text ? text : "the archive is damaged");
}

// Walks every member, checking it; `each` gets the member's checked parts and is to consume its
// data (or skip it).
std::expected<void, std::string> walk_package(
    std::string_view archive,
    const std::function<std::expected<void, std::string>(struct archive*, archive_entry*,
                                                         const std::vector<std::string>&)>& each) {
  std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_all(reader.get());
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return std::unexpected(archive_text(reader.get(), "the package can't be read"));
  bool has_program = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(archive_text(reader.get(), "the package is damaged"));
    const char* name = archive_entry_pathname(entry);
    auto parts = member_parts(name ? name : "");
    if (!parts) return std::unexpected("the package holds a member outside its folder");
    if (archive_entry_hardlink(entry)) return std::unexpected("the package holds a hard link");
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (parts->empty() || !link_stays_inside(parts->size() - 1, target ? target : ""))
        return std::unexpected("the package holds a link that points outside it");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("the package holds a member that isn't a file or folder");
    }
    if (type == AE_IFREG && parts->size() == 1 && (*parts)[0] == kPackageProgram &&
        (archive_entry_perm(entry) & 0100))
      has_program = true;
    if (auto done = each(reader.get(), entry, *parts); !done) return done;
  }
  if (!has_program) return std::unexpected("the package holds no program");
  return {};
}

std::string random_suffix() {
  unsigned char raw[6];
  randombytes_buf(raw, sizeof raw);
  return lower_hex(raw);
}

bool plain_version(std::string_view version) {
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
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return std::unexpected("the signature isn't a minisign signature");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected("the signature's algorithm isn't known");
  if (sig->substr(2, kKeyIdBytes) != key->substr(2, kKeyIdBytes))
    return std::unexpected("the package was signed with another key");
  const unsigned char* pk = bytes(*key) + 2 + kKeyIdBytes;
  const std::string_view raw_sig = std::string_view(*sig).substr(2 + kKeyIdBytes);

  std::string message(data);
  if (algorithm == "ED") {
    message.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       bytes(data), data.size(), nullptr, 0);
  }
  if (crypto_sign_verify_detached(bytes(raw_sig), bytes(message), message.size(), pk) != 0)
    return std::unexpected("the package's signature doesn't match");
  const std::string signed_comment =
      std::string(raw_sig) + std::string(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  pk) != 0)
    return std::unexpected("the signature's trusted comment doesn't match");
  return {};
}

std::expected<void, std::string> check_package(std::string_view archive) {
  return walk_package(archive,
                      [](struct archive* reader, archive_entry*,
                         const std::vector<std::string>&) -> std::expected<void, std::string> {
                        if (archive_read_data_skip(reader) != ARCHIVE_OK)
                          return std::unexpected(archive_text(reader, "the package is damaged"));
                        return {};
                      });
}

std::expected<std::filesystem::path, std::string> install_package(
    std::string_view archive, const std::filesystem::path& install_root, std::string_view version) {
  namespace fs = std::filesystem;
  if (!plain_version(version)) return std::unexpected("the update's version can't name a folder");
  std::error_code ec;
  // Without links on the way in, libarchive's link check below sees only the package's own.
  const fs::path root = fs::canonical(install_root, ec);
  if (ec) return std::unexpected("the install folder isn't there: " + ec.message());
  const std::string folder_name = "envelark-" + std::string(version);
  const fs::path staging = root / ("." + folder_name + ".partial-" + random_suffix());
  const fs::path folder = root / folder_name;
  auto clean_up = [&] { fs::remove_all(staging, ec); };
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("can't make the new folder: " + ec.message());

  std::unique_ptr<struct archive, WriterFree> writer(archive_write_disk_new());
  // Members are written under the new folder's absolute path, so libarchive's refusal of
  // absolute paths can't apply; the walk refuses absolute and ".." members before that.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  auto unpacked = walk_package(
      archive,
      [&](struct archive* reader, archive_entry* entry,
          const std::vector<std::string>& parts) -> std::expected<void, std::string> {
        fs::path target = staging;
        for (const std::string& part : parts) target /= part;
        archive_entry_set_pathname(entry, target.c_str());
        // Owners from the package mean nothing here.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
          return std::unexpected(archive_text(writer.get(), "can't unpack the package"));
        if (archive_entry_size(entry) > 0) {
          const void* block = nullptr;
          size_t size = 0;
          la_int64_t offset = 0;
          int rc;
          while ((rc = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
              return std::unexpected(archive_text(writer.get(), "can't unpack the package"));
          if (rc != ARCHIVE_EOF)
            return std::unexpected(archive_text(reader, "the package is damaged"));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
          return std::unexpected(archive_text(writer.get(), "can't unpack the package"));
        return {};
      });
  if (unpacked && archive_write_close(writer.get()) != ARCHIVE_OK)
    unpacked = std::unexpected(archive_text(writer.get(), "can't unpack the package"));
  if (!unpacked) {
    clean_up();
    return std::unexpected(unpacked.error());
  }

  // An earlier try at the same version is replaced; the running folder is never this one,
  // since an update is always newer than what runs.
  fs::remove_all(folder, ec);
  fs::rename(staging, folder, ec);
  if (ec) {
    clean_up();
    return std::unexpected("can't put the new folder in place: " + ec.message());
  }
  const fs::path link = root / ("current.new-" + random_suffix());
  fs::create_directory_symlink(folder_name, link, ec);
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
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace envelark::platform

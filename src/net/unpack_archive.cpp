// libarchive's reader and disk writer with its secure-extraction checks, plus our own rule for
// links, which those checks don't cover.
#include "net/unpack_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>

namespace envelark::net {

namespace {

struct ReadCleanup {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCleanup {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_of(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

// A relative path whose components never climb above where it starts.
bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  int depth = 0;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// A symbolic link's target, taken from the folder that holds the link, stays inside.
bool link_stays_inside(std::string_view member, std::string_view target) {
  const auto slash = member.rfind('/');
  const std::string base =
      slash == std::string_view::npos ? std::string() : std::string(member.substr(0, slash + 1));
  return !target.empty() && target.front() != '/' && stays_inside(base + std::string(target));
}

// Opens `reader` on the archive: a file, or bytes in memory.
struct ArchiveInput {
  const std::filesystem::path* file = nullptr;
  std::string_view bytes;
};

std::expected<std::unique_ptr<archive, ReadCleanup>, std::string> open_archive(
    const ArchiveInput& input) {
  std::unique_ptr<archive, ReadCleanup> reader(archive_read_new());
  if (!reader) return std::unexpected("out of memory");
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_zip(reader.get());
  const int opened =
      input.file ? archive_read_open_filename(reader.get(), input.file->c_str(), 64 * 1024)
                 : archive_read_open_memory(reader.get(), input.bytes.data(), input.bytes.size());
  if (opened != ARCHIVE_OK) {
    return std::unexpected(error_of(reader.get(), "the archive can't be opened"));
  }
  return reader;
}

// Walks every member, checking it; with a folder, writes it below the folder as well.
std::expected<void, std::string> walk_archive(
    const ArchiveInput& input, const std::filesystem::path* folder,
    const std::function<void(const ArchiveMember&)>& seen) {
  auto opened = open_archive(input);
  if (!opened) return std::unexpected(opened.error());
  archive* reader = opened->get();
  std::unique_ptr<archive, WriteCleanup> writer;
  std::string base;
  if (folder) {
    writer.reset(archive_write_disk_new());
    if (!writer) return std::unexpected("out of memory");
    // Members are written under the folder's absolute path, so libarchive's own refusal of
    // absolute paths can't apply: each member's name is refused here instead when it is
    // absolute. The folder's path is resolved first, so that the check against links on the
    // way finds none but those the archive made.
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                          ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::error_code resolved_error;
    const std::filesystem::path resolved = std::filesystem::canonical(*folder, resolved_error);
    if (resolved_error) return std::unexpected(resolved_error.message());
    base = resolved.string() + "/";
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
      return std::unexpected(error_of(reader, "the archive can't be read"));
    }
    const char* name = archive_entry_pathname(entry);
    if (!name || !stays_inside(name)) {
      return std::unexpected("the archive holds a file outside its folder");
    }
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected("the archive holds a hard link");
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(name, target)) {
        return std::unexpected("the archive holds a link out of its folder");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("the archive holds a special file");
    }
    // Only the permission bits travel: no set-id bits, no owners.
    const unsigned permissions = static_cast<unsigned>(archive_entry_perm(entry)) & 0755;
    if (seen) seen(ArchiveMember{name, type == AE_IFREG, permissions});
    if (!writer) {
      if (archive_read_data_skip(reader) != ARCHIVE_OK) {
        return std::unexpected(error_of(reader, "the archive can't be read"));
      }
      continue;
    }
    archive_entry_set_pathname(entry, (base + name).c_str());
    archive_entry_set_perm(entry, permissions);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(error_of(writer.get(), "a file can't be written"));
    }
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int got = archive_read_data_block(reader, &block, &size, &offset);
        if (got == ARCHIVE_EOF) break;
        if (got != ARCHIVE_OK && got != ARCHIVE_WARN) {
          return std::unexpected(error_of(reader, "the archive can't be read"));
        }
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected(error_of(writer.get(), "a file can't be written"));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return std::unexpected(error_of(writer.get(), "a file can't be written"));
    }
  }
  if (writer && archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected(error_of(writer.get(), "a file can't be written"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive_path,
                                                const std::filesystem::path& folder) {
  return walk_archive(ArchiveInput{&archive_path, {}}, &folder, {});
}

std::expected<void, std::string> unpack_archive_bytes(std::string_view archive,
                                                      const std::filesystem::path& folder) {
  return walk_archive(ArchiveInput{nullptr, archive}, &folder, {});
}

std::expected<void, std::string> check_archive_bytes(
    std::string_view archive, const std::function<void(const ArchiveMember&)>& seen) {
  return walk_archive(ArchiveInput{nullptr, archive}, nullptr, seen);
}

}  // namespace envelark::net

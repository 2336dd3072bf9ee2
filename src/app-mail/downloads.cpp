// Exclusive creation in the download folder, the numbered names, and Undo.
#include "app-mail/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "mail-core/unicode.h"
#include "mail-safety/file_names.h"
#include "platform/folders.h"

namespace envelark::app {

namespace {

constexpr std::size_t kLongestName = 255;  // bytes, as Linux file systems allow

// The longest start of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The n-th candidate (0: the safe name itself), cut in its stem to fit the length limit.
std::string candidate(std::string_view stem, const std::optional<std::string_view>& extension,
                      std::uint64_t n) {
  if (n == 0) {
    return extension ? fmt::format("{}.{}", stem, *extension) : std::string(stem);
  }
  std::string tail = extension ? fmt::format(" ({}).{}", n, *extension) : fmt::format(" ({})", n);
  const std::size_t room = tail.size() < kLongestName ? kLongestName - tail.size() : 0;
  return std::string(cut_utf8(stem, room)) + tail;
}

SavedFile identity(const std::filesystem::path& path, const struct stat& info) {
  return SavedFile{
      path, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

struct Created {
  int fd;
  std::filesystem::path path;
};

// O_EXCL with O_CREAT fails on any existing entry, a dangling link included, so nothing is
// replaced and nothing is written through a link; a taken name moves on to the next.
Created create_first_free(const std::filesystem::path& folder, std::string_view safe) {
  const std::size_t dot = safe.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? safe : safe.substr(0, dot);
  std::optional<std::string_view> extension;
  if (dot != std::string_view::npos) extension = safe.substr(dot + 1);
  for (std::uint64_t n = 0;; ++n) {
    const std::string name = candidate(stem, extension, n);
    // One plain component, so that the file lands in the folder and nowhere else.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      throw Error("That file name can't be saved.");
    std::filesystem::path path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return {fd, std::move(path)};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "create file");
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write file");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

FolderSave::FolderSave(std::filesystem::path folder, std::string_view name)
    : folder_(std::move(folder)), safe_(safety::safe_attachment_file_name(name)) {}

FolderSave::~FolderSave() { drop(); }

void FolderSave::create() {
  Created created = create_first_free(folder_, safe_);
  fd_ = created.fd;
  path_ = std::move(created.path);
}

void FolderSave::drop() {
  if (path_.empty()) return;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(path_.c_str());
  path_.clear();
}

void FolderSave::write(std::string_view bytes) {
  if (path_.empty()) create();
  try {
    write_all(fd_, bytes);
  } catch (const std::system_error& failure) {
    // A half-written file is no save.
    drop();
    throw Error(failure.what(), system_failure_code(failure.code()));
  }
}

std::string FolderSave::finish(AppState& state) {
  if (path_.empty()) create();
  struct stat info {};
  try {
    if (::fstat(fd_, &info) != 0)
      throw std::system_error(errno, std::generic_category(), "read file");
    if (::close(std::exchange(fd_, -1)) != 0)
      throw std::system_error(errno, std::generic_category(), "write file");
  } catch (const std::system_error& failure) {
    drop();
    throw Error(failure.what(), system_failure_code(failure.code()));
  }
  *state.last_saved.lock() = identity(path_, info);
  std::string name = path_.filename().string();
  path_.clear();  // kept
  return name;
}

std::filesystem::path download_folder() {
  std::filesystem::path folder;
  try {
    folder = platform::user_download_folder();
    std::error_code ignored;
    std::filesystem::create_directory(folder, ignored);
  } catch (const std::exception& failure) {
    throw Error(failure.what(), FailureCode::Local);
  }
  return folder;
}

std::string save_to_folder(AppState& state, const std::filesystem::path& folder,
                           std::string_view name, std::string_view bytes) {
  FolderSave save(folder, name);
  save.write(bytes);
  return save.finish(state);
}

std::string save_to_downloads(AppState& state, std::string_view name, std::string_view bytes) {
  return save_to_folder(state, download_folder(), name, bytes);
}

std::string source_file_name(std::string_view subject) {
  std::size_t end = 0;
  for (int characters = 0; end < subject.size() && characters < 80; ++characters)
    end += core::decode_utf8(subject, end).length;
  std::string_view name = core::trim_white_space(subject.substr(0, end));
  return fmt::format("{}.eml", name.empty() ? std::string_view("Email") : name);
}

asio::awaitable<std::string> undo_save(const Call&, AppState& state) {
  std::optional<SavedFile> saved = std::exchange(*state.last_saved.lock(), std::nullopt);
  if (!saved) throw Error("There's nothing to take back.");
  // Only the file the save created goes: a file put under its name since then stays.
  struct stat info {};
  const bool same = ::lstat(saved->path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                    identity(saved->path, info) == *saved;
  if (!same || ::unlink(saved->path.c_str()) != 0)
    throw Error("That file isn't in Downloads any more.");
  co_return reply_null();
}

}  // namespace envelark::app

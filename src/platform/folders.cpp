// Resolving the XDG folders.
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace envelark::platform {

namespace {

std::filesystem::path from_environment(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid by the XDG rules and ignored.
  if (value && *value == '/') return value;
  return {};
}

}  // namespace

std::filesystem::path user_data_folder() {
  if (auto dir = from_environment("XDG_DATA_HOME"); !dir.empty()) return dir;
  auto home = from_environment("HOME");
  if (home.empty()) throw Error("the home folder is unknown (HOME is not set)", FailureCode::Local);
  return home / ".local" / "share";
}

std::filesystem::path user_runtime_folder() {
  auto given = from_environment("XDG_RUNTIME_DIR");
  struct stat info {};
  if (!given.empty() && ::stat(given.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      ::access(given.c_str(), W_OK | X_OK) == 0)
    return given;
  // The XDG rules ask for a private stand-in with the same rights, and a warning.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("envelark-" + std::to_string(getuid()));
  ::mkdir(dir.c_str(), 0700);
  // Someone else's folder in a shared place must not be used.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0)
    throw Error("no private runtime folder: " + dir.string(), FailureCode::Local);
  std::fprintf(stderr, "envelark: XDG_RUNTIME_DIR %s; using %s instead\n",
               given.empty() ? "is not set" : "is not a usable folder", dir.c_str());
  // The libraries of this process then use the stand-in too. Otherwise one of them makes the
  // missing folder, and the next start would look for this one's lock there.
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  return dir;
}

std::filesystem::path user_download_folder() {
  auto home = from_environment("HOME");
  if (home.empty()) throw Error("the home folder is unknown (HOME is not set)", FailureCode::Local);
  auto config = from_environment("XDG_CONFIG_HOME");
  if (config.empty()) config = home / ".config";
  // Lines of the form XDG_DOWNLOAD_DIR="$HOME/rest" or XDG_DOWNLOAD_DIR="/absolute".
  std::ifstream dirs(config / "user-dirs.dirs");
  std::string line;
  std::filesystem::path found;
  while (std::getline(dirs, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      found = rest.empty() ? home : home / rest.substr(1);
    } else if (value.starts_with('/')) {
      found = value;
    }
  }
  return found.empty() ? home / "Downloads" : found;
}

}  // namespace envelark::platform

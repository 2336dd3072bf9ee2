// The envelark executable. For now it opens the mail store in the data directory, brings its
// schema up to date and exits; the window comes later.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "mail-store/schema.h"

namespace {

// Named after the application identifier, inside the user's data folder.
constexpr const char* kAppIdentifier = "com.envelark.mailclient";

std::filesystem::path data_directory() {
  if (const char* dir = std::getenv("ENVELARK_DATA_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "share" / kAppIdentifier;
}

}  // namespace

int main() {
  try {
    std::filesystem::path dir = data_directory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "envelark: couldn't create the data directory %s: %s\n", dir.c_str(),
                   ec.message().c_str());
      return 1;
    }
    auto store = envelark::store::open_store(dir / "mail.db");
    std::printf("envelark: mail store ready at %s (schema version %d)\n", (dir / "mail.db").c_str(),
                envelark::store::kSchemaVersion);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "envelark: couldn't open the mail store: %s\n", error.what());
    return 1;
  }
}

// Keeping the program up to date: the background task that checks the update feed a minute
// after start and six hours after each check, downloads a newer signed package into memory and
// keeps it for a restart; the commands that show and drive that; and the install at restart.
//
// The feed's address and the packages' public key are settings ("updates.endpoint",
// "updates.public_key"), defaulting to the application configuration's; there is no built-in
// key, so without one every check fails.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/call.h"
#include "app/states.h"
#include "net/async_mutex.h"
#include "net/http.h"

namespace envelark::app {

class App;

struct UpdateIdle {};
struct UpdateChecking {};
struct UpdateUpToDate {
  std::int64_t checked_at = 0;
};
struct UpdateReady {
  std::string version;
};
struct UpdateFailed {
  std::string reason;
  std::int64_t checked_at = 0;
};
struct UpdateOff {};
using UpdateState =
    std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateReady, UpdateFailed, UpdateOff>;

// {"state":"idle"}, {"state":"upToDate","checkedAt":…}, …: compact, fields in a fixed order.
std::string write_update_state(const UpdateState& state);

inline constexpr std::string_view kUpdateCheckFailed =
    "Couldn't check for updates. Check your internet.";
inline constexpr std::string_view kNoUpdateKey =
    "Updates can't be checked: this build has no key to verify them with.";
inline constexpr std::string_view kNoUpdateFeed =
    "Updates can't be checked: this build has no address to check them at.";
inline constexpr std::string_view kUpdateInstallFailed =
    "Couldn't install the update. Try again later.";

// A downloaded package whose signature was checked, waiting for a restart.
struct PendingUpdate {
  std::string version;
  std::string signature;  // the feed's, checked once more at install
  std::string package_bytes;
};

struct Updates {
  Locked<UpdateState> current_state{UpdateIdle{}};
  Locked<std::optional<PendingUpdate>> waiting_update;
  // Held for a whole cycle, so that cycles never overlap.
  net::AsyncMutex cycle_lock;

  // The running version, which a release must pass to count as newer.
  std::string current_version;
  // How the feed and the packages are fetched (https only); tests add their authority here.
  net::HttpOptions http;
  // Where the program's version folders and the "current" link live.
  std::filesystem::path install_root;
  // Replaces the program with the installed one; answers the reason when that failed.
  std::function<std::string(const std::filesystem::path& program)> restart;
};

// Places `updates` (a first one stays) and starts the update task on the runtime.
void start_update_task(App& app, std::shared_ptr<Updates> updates);

// One cycle: check, download, check the package, keep it; does nothing while an update waits.
asio::awaitable<void> check_and_download_update(App& app);

asio::awaitable<std::string> check_for_updates(const Call& call, Updates& updates);
std::string update_state(const Call& call, Updates& updates);
std::string update_ready(const Call& call, Updates& updates);
// Installs the waiting update and restarts into it; answers only when that failed.
std::string restart_to_update(const Call& call, Updates& updates);

// Whether `candidate` is a later version than `current` (dotted numbers, a "v" in front and a
// "-…" pre-release part ignored); false when either doesn't read as one.
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace envelark::app

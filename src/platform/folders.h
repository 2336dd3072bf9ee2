// The per-user folders of the desktop: where programs keep their data and their runtime files,
// and where the user's downloads go.
#pragma once
#include <filesystem>

namespace envelark::platform {

// $XDG_DATA_HOME, or ~/.local/share.
std::filesystem::path user_data_folder();

// $XDG_RUNTIME_DIR, or, when that is unset or no folder this user can use, a private folder of
// this user under the temporary folder, with one warning line on the error stream; the process's
// XDG_RUNTIME_DIR then names that folder. Call it before other threads start.
std::filesystem::path user_runtime_folder();

// The user's download folder: XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (or
// ~/.config/user-dirs.dirs), else ~/Downloads. Read afresh at every call; not created here.
std::filesystem::path user_download_folder();

}  // namespace envelark::platform

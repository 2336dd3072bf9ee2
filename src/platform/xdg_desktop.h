// The desktop's per-user records of a program, kept by the XDG rules: its launcher entry, which
// names the link types it handles ($XDG_DATA_HOME/applications), the user's default handlers of
// link types ($XDG_CONFIG_HOME/mimeapps.list), and its entry for starting at login
// ($XDG_CONFIG_HOME/autostart). Every file is replaced whole, never left half written.
//
// Plain file work; any thread, but callers keep to one at a time.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::platform {

// The window class the program's windows carry (the shell sets it), named by the launcher entry
// so that desktops show the entry's name and icon for the windows.
inline constexpr std::string_view kWindowName = "envelark";
inline constexpr std::string_view kWindowClass = "Envelark";

struct ProgramEntry {
  std::string id;  // the desktop's name for the program: its entries are "{id}.desktop"
  std::string name;
  std::string description;
  std::filesystem::path executable;
  // Where a link to the executable goes when the executable's path holds a "%": the entries
  // then run the link, since GLib's desktops refuse an entry whose program path holds one even
  // when it is written as the rules say ("%%").
  std::filesystem::path link;
  std::filesystem::path icon;
  std::vector<std::string> mime_types;  // "x-scheme-handler/mailto", …
};

// $XDG_CONFIG_HOME, or ~/.config.
std::filesystem::path user_config_folder();

// The running program's own file, or the system's reason why it can't be told.
std::expected<std::filesystem::path, std::string> executable_path();

// `argument` as one argument of an Exec line, in the form the desktop entry file holds: quoted,
// with what the quoting and the field codes would read specially escaped. None for a text that
// a desktop entry can't hold (not UTF-8, control characters other than tab and line ends).
std::optional<std::string> exec_argument(std::string_view argument);

// The files' texts, for writing and for the tests, running `program.executable` as it is. None
// when the program's path or its icon can't be written in an entry.
std::optional<std::string> launcher_entry_text(const ProgramEntry& program);
// Starts the program with "--background"; `user_switch` holds the lines by which the user's
// session settings turned an earlier entry off, kept as they were.
std::optional<std::string> autostart_entry_text(const ProgramEntry& program,
                                                const std::vector<std::string>& user_switch = {});

std::filesystem::path launcher_entry_path(std::string_view id);
std::filesystem::path autostart_entry_path(std::string_view id);

// Writes `bytes` to `path` through a new file beside it that then replaces it; the folder is
// created when missing. A file that holds `bytes` already is left as it is.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

std::expected<void, std::string> write_launcher_entry(const ProgramEntry& program);

// The user's default handler of `mime_type` as mimeapps.list names it (the first one), or none.
std::optional<std::string> default_handler(std::string_view mime_type);
// Makes "{id}.desktop" the default handler of `mime_type` in the user's mimeapps.list, keeping
// every other line of the file.
std::expected<void, std::string> set_default_handler(std::string_view mime_type,
                                                     std::string_view id);

// Start at login: on when the entry exists and the user's session settings haven't turned it
// off (Hidden=true, or X-GNOME-Autostart-enabled=false).
bool autostart_exists(std::string_view id);
bool autostart_enabled(std::string_view id);
// Writes the entry afresh (an earlier switch-off no longer applies); or, with `keep_user_switch`,
// rewrites it for the current executable keeping the user's switch.
std::expected<void, std::string> write_autostart_entry(const ProgramEntry& program,
                                                       bool keep_user_switch = false);
// A missing entry counts as removed.
std::expected<void, std::string> remove_autostart_entry(std::string_view id);

}  // namespace envelark::platform

// The program's place on the desktop: the main window brought up or hidden, the tray icon and
// its menu, the registration with the desktop (launcher entry, the envelark: link handler, the
// per-install action key), start at login, and the commands behind them.
//
// Main thread, except set_autostart, which runs as a task.
#pragma once
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/call.h"
#include "platform/notifications.h"
#include "platform/tray.h"

namespace envelark::app {

class App;
struct AppState;

// What start-up hands the desktop integration beyond the shell; tests place their own.
struct DesktopState {
  // Puts text on the clipboard.
  std::function<std::expected<void, std::string>(const std::string& text)> copy_text;
  // The tray icon once built; main thread only.
  std::unique_ptr<platform::Tray> tray;
};

inline constexpr std::string_view kRegisteredName = "Envelark";

// Shows, restores and focuses the main window, on a monitor the user can see.
void show_main_window(App& app);
// The main window's close request: hidden while a tray shows the icon, otherwise the end.
void close_main_window(App& app);

// Builds the tray icon with its menu into the DesktopState; a failure goes to "toasts.log".
void build_tray(App& app, const std::filesystem::path& data_dir,
                const platform::TrayFactory& create);
void handle_tray_menu(App& app, std::string_view id);
// "Envelark" for 0, else "Envelark, {n} unread".
std::string tray_tooltip(std::int64_t unread);

// What the notification thread needs of the desktop; start-up hands over the real ones.
struct NotificationDesktop {
  // Makes the notification centre, whose activations (URLs) arrive on the main thread. Without
  // it, or when it fails, nothing is shown.
  std::function<std::expected<std::unique_ptr<platform::NotificationCentre>, std::string>(
      std::function<void(const std::string& url)> activated)>
      centre;
  // Any thread: whether the main window is on screen, not minimised and focused.
  std::function<bool()> main_window_in_front;
};

// Every start: the action key, the icon file, the launcher entry, the envelark: link handler,
// an existing autostart entry refreshed for this executable, the `Toasts` state and the
// notification thread, which the sync engine then tells of new mail. The files are written on
// the blocking pool, and only those whose content changed. Failures go to "toasts.log"; none
// stops the start.
void register_with_desktop(App& app, const std::filesystem::path& data_dir,
                           NotificationDesktop notifications = {});

std::string autostart_enabled(const Call& call);
asio::awaitable<std::string> set_autostart(const Call& call, AppState& state);
// Makes Envelark the user's mail-link handler; answers a sentence for the user.
std::string choose_mail_app(const Call& call, AppState& state);

}  // namespace envelark::app

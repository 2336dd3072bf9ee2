// The main window's rules, the tray, the registration with the desktop and start at login.
#include "app-desktop/desktop.h"

#include <openssl/rand.h>

#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "app-desktop/activation.h"
#include "app-desktop/toast_thread.h"
#include "app-desktop/toasts.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/context.h"
#include "app/errors.h"
#include "app/runtime.h"
#include "base/hex.h"
#include "mail-core/json.h"
#include "mail-store/accounts.h"
#include "mail-store/settings.h"
#include "platform/icon.h"
#include "platform/shell.h"
#include "platform/window.h"
#include "platform/xdg_desktop.h"

namespace envelark::app {

namespace {

constexpr std::string_view kActionKeySetting = "notifications.action_key";
constexpr std::string_view kDescription = "All your email, in one app.";
constexpr std::string_view kMailtoType = "x-scheme-handler/mailto";
constexpr std::string_view kActivationType = "x-scheme-handler/envelark";
constexpr std::string_view kChangeRefused = "Your desktop didn't allow that change.";

std::string random_action_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw Error("the system's random generator failed", FailureCode::Local);
  return lower_hex(bytes);
}

// The key that activation URLs must carry, made once per data directory and kept for good.
std::expected<std::string, std::string> ensure_action_key(AppState& state) {
  auto writer = state.writer->lock();
  try {
    if (auto key = store::read_setting(*writer, kActionKeySetting)) return *key;
    std::string key = random_action_key();
    store::write_setting(*writer, kActionKeySetting, key);
    return key;
  } catch (const store::DbError& error) {
    return std::unexpected(user_message_for_error(error));
  } catch (const Error& error) {
    return std::unexpected(sentence_for(error.failure()));
  } catch (const std::exception& error) {
    return std::unexpected(sentence_for(Failure(FailureCode::Local, error.what())));
  }
}

std::expected<platform::ProgramEntry, std::string> this_program(
    const std::filesystem::path& data_dir) {
  auto executable = platform::executable_path();
  if (!executable) return std::unexpected(executable.error());
  platform::ProgramEntry program;
  program.id = kAppIdentifier;
  program.name = kRegisteredName;
  program.description = kDescription;
  program.executable = *executable;
  program.link = data_dir / "envelark";
  program.icon = data_dir / "toast-icon.png";
  program.mime_types = {std::string(kMailtoType), std::string(kActivationType)};
  return program;
}

// The desktop's files are read, changed and written whole by the start's registration on the
// blocking pool and by the commands: one at a time.
std::mutex desktop_files;

// The icon, the launcher entry, the envelark: handler and a refreshed autostart entry, stopping
// at the first failure; earlier steps stay done.
std::expected<void, std::string> write_desktop_records(const std::filesystem::path& data_dir) {
  std::lock_guard lock(desktop_files);
  if (auto written = platform::write_file_atomically(data_dir / "toast-icon.png",
                                                     platform::envelope_icon_png(128));
      !written)
    return written;
  auto program = this_program(data_dir);
  if (!program) return std::unexpected(program.error());
  if (auto written = platform::write_launcher_entry(*program); !written) return written;
  // The program's own link type is always its own; the file is left alone when it says so.
  const std::string entry = program->id + ".desktop";
  if (platform::default_handler(kActivationType) != entry)
    if (auto set = platform::set_default_handler(kActivationType, program->id); !set) return set;
  // An entry the user made through the settings follows the program to where it runs now.
  if (platform::autostart_exists(program->id))
    return platform::write_autostart_entry(*program, /*keep_user_switch=*/true);
  return {};
}

// Stands in when the desktop has no notification service: nothing shows, nothing is shown.
class NoNotifications final : public platform::NotificationCentre {
 public:
  std::expected<void, std::string> show(const std::string&, const platform::Notification&,
                                        bool) override {
    return {};
  }
  std::expected<void, std::string> remove(const std::string&) override { return {}; }
  std::expected<std::vector<std::string>, std::string> shown_tags() override {
    return std::vector<std::string>{};
  }
};

// The tray icon's badge and tooltip, set on the main thread.
std::function<void(std::int64_t)> unread_on_tray(App& app) {
  std::shared_ptr<DesktopState> desktop = app.states().find<DesktopState>();
  if (!desktop) {
    app.states().place(std::make_shared<DesktopState>());
    desktop = app.states().find<DesktopState>();
  }
  platform::Shell& shell = app.shell();
  return [&shell, weak = std::weak_ptr<DesktopState>(desktop)](std::int64_t total) {
    shell.post_to_main([weak, total] {
      std::shared_ptr<DesktopState> desktop = weak.lock();
      if (!desktop || !desktop->tray) return;
      desktop->tray->set_tooltip(tray_tooltip(total));
      desktop->tray->set_badge(unread_badge(total));
    });
  };
}

}  // namespace

void show_main_window(App& app) {
  if (platform::Window* window = app.main_window()) window->show();
  send_to_toasts(app, WindowShown{});
}

void close_main_window(App& app) {
  std::shared_ptr<DesktopState> desktop = app.states().find<DesktopState>();
  // Hidden with no icon to come back from, the program would be out of reach: it ends instead.
  if (desktop && desktop->tray && desktop->tray->shown()) {
    if (platform::Window* window = app.main_window()) window->hide();
    return;
  }
  app.shell().exit(0);
}

std::string tray_tooltip(std::int64_t unread) {
  return unread == 0 ? std::string(kRegisteredName)
                     : std::string(kRegisteredName) + ", " + std::to_string(unread) + " unread";
}

void build_tray(App& app, const std::filesystem::path& data_dir,
                const platform::TrayFactory& create) {
  platform::TrayConfig config;
  config.id = "main";
  config.tooltip = tray_tooltip(0);
  config.menu = {{"open", "Open Envelark"}, {"", ""}, {"quit", "Quit Envelark"}};
  config.secondary_item = "open";
  // The tray reads its icon from a file; without one it still works.
  if (platform::write_file_atomically(data_dir / "tray-icon.png",
                                      platform::envelope_icon_png(32))) {
    config.icon_folder = data_dir;
    config.icon_name = "tray-icon";
  }
  auto tray = create(config, [&app](const std::string& id) { handle_tray_menu(app, id); });
  if (!tray) {
    append_toast_log(data_dir, "no tray icon: " + tray.error());
    return;
  }
  std::shared_ptr<DesktopState> desktop = app.states().find<DesktopState>();
  if (!desktop) {
    desktop = std::make_shared<DesktopState>();
    app.states().place(desktop);
  }
  desktop->tray = std::move(*tray);
}

void handle_tray_menu(App& app, std::string_view id) {
  if (id == "open")
    show_main_window(app);
  else if (id == "quit")
    app.shell().exit(0);
}

void register_with_desktop(App& app, const std::filesystem::path& data_dir,
                           NotificationDesktop notifications) {
  auto key = ensure_action_key(app.states().get<AppState>());
  if (!key) {
    append_toast_log(data_dir, "toasts are off: " + key.error());
    return;
  }
  // The files are as the last start left them at almost every start, and the window's start
  // doesn't wait for the disk when they aren't.
  asio::post(app.runtime().blocking(), [data_dir] {
    std::expected<void, std::string> registered;
    try {
      registered = write_desktop_records(data_dir);
    } catch (const std::exception& error) {
      registered = std::unexpected(std::string(error.what()));
    }
    if (!registered)
      append_toast_log(data_dir, "couldn't register with the desktop: " + registered.error());
  });
  if (app.states().find<Toasts>()) return;  // registered already: the first one stays

  std::unique_ptr<platform::NotificationCentre> centre;
  if (notifications.centre) {
    auto made =
        notifications.centre([&app](const std::string& url) { handle_activation_url(app, url); });
    if (made)
      centre = std::move(*made);
    else
      append_toast_log(data_dir, "couldn't register with the desktop: " + made.error());
  }
  if (!centre) centre = std::make_unique<NoNotifications>();

  auto [sender, channel] = ToastChannel::make();
  auto toasts = std::make_shared<Toasts>();
  toasts->action_key = *key;
  toasts->data_dir = data_dir;
  toasts->channel = std::move(sender);
  toasts->channel(Refresh{});
  std::shared_ptr<AppState> state = app.states().find<AppState>();

  ToastLoopContext context;
  context.action_key = *key;
  context.data_dir = data_dir;
  context.backend = std::move(centre);
  context.writer = state->writer;
  context.toasts = toasts;
  context.main_window_in_front = std::move(notifications.main_window_in_front);
  context.show_unread = unread_on_tray(app);
  context.channel = channel;
  app.states().place(toasts);
  if (std::shared_ptr<ToastThread> thread = ToastThread::start(std::move(context)))
    app.states().place(std::move(thread));

  state->sync->notify_new_mail = [weak = std::weak_ptr<Toasts>(toasts)](
                                     std::int64_t account_id, std::vector<std::string> remote_ids) {
    if (std::shared_ptr<Toasts> toasts = weak.lock(); toasts && toasts->channel)
      toasts->channel(NewMail{account_id, std::move(remote_ids)});
  };
  app.listen([&app](std::string_view event, std::string_view) {
    if (event == "mail-changed" || event == "sync-status") send_to_toasts(app, Refresh{});
  });
}

std::string autostart_enabled(const Call&) {
  return platform::autostart_enabled(kAppIdentifier) ? "true" : "false";
}

asio::awaitable<std::string> set_autostart(const Call& call, AppState& state) {
  const bool on = read_flag_argument(call, "on");
  std::expected<void, std::string> done;
  std::lock_guard lock(desktop_files);
  if (on) {
    // The data directory names the icon; the program's path is the one running now.
    auto program = this_program(state.data_dir);
    if (!program) throw Error(program.error());
    done = platform::write_autostart_entry(*program);
  } else {
    done = platform::remove_autostart_entry(kAppIdentifier);
  }
  if (!done) {
    std::fprintf(stderr, "envelark: start at login: %s\n", done.error().c_str());
    throw Error(std::string(kChangeRefused));
  }
  co_return reply_null();
}

std::string choose_mail_app(const Call&, AppState& state) {
  std::expected<void, std::string> done;
  try {
    // The launcher entry is rewritten at every start; it must be there before it's the default.
    const std::filesystem::path data_dir = state.data_dir;
    std::lock_guard lock(desktop_files);
    auto program = this_program(data_dir);
    done = program ? platform::write_launcher_entry(*program)
                   : std::expected<void, std::string>(std::unexpected(program.error()));
    if (done) done = platform::set_default_handler(kMailtoType, program->id);
  } catch (const std::exception& error) {
    done = std::unexpected(std::string(error.what()));
  }
  if (!done) {
    std::fprintf(stderr, "envelark: couldn't make Envelark the mail app: %s\n",
                 done.error().c_str());
    throw Error(
        "Couldn't make Envelark your email app. Choose it for email in your desktop's settings.");
  }
  return core::json::quote("Envelark now opens your email links.");
}

}  // namespace envelark::app

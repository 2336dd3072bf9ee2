// Start-up of the windowed role, in the fixed order the rest of the program relies on.
#include "app-startup/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "app-accounts/identities.h"
#include "app-ai/ai.h"
#include "app-desktop/activation.h"
#include "app-desktop/desktop.h"
#include "app-desktop/launch.h"
#include "app-desktop/updates.h"
#include "app-mail/actions.h"
#include "app-mail/message_files.h"
#include "app-mail/outbox.h"
#include "app-remote/brands.h"
#include "app-remote/content_schemes.h"
#include "app-startup/bridge.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/context.h"
#include "app/pending.h"
#include "app/runtime.h"
#include "base/log.h"
#include "mail-core/json_writer.h"
#include "mail-store/accounts.h"
#include "mail-store/schema.h"
#include "mail-sync/account_task.h"
#include "net/wake.h"
#include "platform/credentials.h"
#include "platform/folders.h"
#include "platform/notifications.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/update_package.h"
#include "platform/window_state.h"
#include "platform/xdg_desktop.h"

namespace envelark::app {

namespace {

// The configuration is built on a thread of its own with an 8 MiB stack.
std::optional<AppContext> build_context_on_big_stack() {
  struct Work {
    std::optional<AppContext> context;
  } work;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        try {
          static_cast<Work*>(data)->context = build_app_context();
        } catch (...) {
          log_current_failure("start-up");
        }
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(work.context);
}

std::string working_directory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

// The address a message frame's checked and switched-off links carry (see the page's message
// body): following one asks the page to handle that link, and never leaves the app.
constexpr std::string_view kFrameLinkScheme = "maillink:";

void open_elsewhere(App& app, const std::string& uri, bool user_initiated) {
  // Only a user's click leaves the app, and only for web and mail addresses.
  if (!user_initiated) return;
  if (uri.size() > kFrameLinkScheme.size() &&
      strncasecmp(uri.c_str(), kFrameLinkScheme.data(), kFrameLinkScheme.size()) == 0) {
    std::string payload;
    core::json::Writer(payload).begin_object().string("address", uri).end_object();
    app.emit("frame-link", payload);
    return;
  }
  for (const char* scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.size() >= std::string_view(scheme).size() &&
        strncasecmp(uri.c_str(), scheme, std::string_view(scheme).size()) == 0) {
      platform::open_with_desktop(uri);
      return;
    }
  }
}

// The session's notification service, and the main window's state asked for on the main
// thread (a second at most, so that a busy or ending loop never holds the notifications up).
NotificationDesktop desktop_notifications(App& app, const std::filesystem::path& dir) {
  NotificationDesktop desktop;
  desktop.centre = [dir](std::function<void(const std::string&)> activated) {
    return platform::freedesktop_notifications(
        {std::string(kRegisteredName), std::string(kAppIdentifier),
         (dir / "toast-icon.png").string()},
        std::move(activated));
  };
  platform::Shell& shell = app.shell();
  desktop.main_window_in_front = [&shell] {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> in_front = answer->get_future();
    shell.post_to_main([&shell, answer] {
      platform::Window* window = shell.find_window("main");
      answer->set_value(window && platform::window_in_front(*window));
    });
    return in_front.wait_for(std::chrono::seconds(1)) == std::future_status::ready &&
           in_front.get();
  };
  return desktop;
}

// The program runs from a version folder beside the others, reached through the "current" link
// in the install folder above it.
std::shared_ptr<Updates> program_updates(App& app) {
  auto updates = std::make_shared<Updates>();
  updates->current_version = app.context().version;
  if (auto executable = platform::executable_path())
    updates->install_root = executable->parent_path().parent_path();
  updates->restart = [](const std::filesystem::path& program) {
    return platform::restart_program(program, {program.string()});
  };
  return updates;
}

}  // namespace

std::filesystem::path resolve_data_directory(std::string_view identifier) {
  if (const char* dir = std::getenv("ENVELARK_DATA_DIR"); dir && *dir) return dir;
  return platform::user_data_folder() / std::string(identifier);
}

// A setting of the environment, or none when it is unset or empty.
std::optional<std::string> environment_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The built-in sign-in services and their mail servers. Google signs in only with a client id
// registered for the program, which is configuration (ENVELARK_GOOGLE_CLIENT_ID), as is a client
// secret if that registration has one; neither is written in the code.
void set_service_presets(sync::SyncHost& host) {
  host.fastmail = auth::ServicePreset{"https://api.fastmail.com",
                                      auth::build_auth_http_client(auth::fastmail_provider())};
  host.google =
      auth::ServicePreset{"imaps://imap.gmail.com:993",
                          auth::build_auth_http_client(auth::google_provider(
                              environment_setting("ENVELARK_GOOGLE_CLIENT_ID").value_or(""),
                              environment_setting("ENVELARK_GOOGLE_CLIENT_SECRET")))};
  host.google_smtp = "smtps://smtp.gmail.com:465";
}

void setup_app(App& app) {
  std::filesystem::path dir = resolve_data_directory(app.context().identifier);
  std::filesystem::create_directories(dir);
  store::StoreConnections store = store::open_store(dir / "mail.db");
  // The accounts are read here once the store offers them, for the sync tasks below.
  clean_outbox(dir / "outbox", std::filesystem::file_time_type::clock::now(),
               staged_file_references(store.writer));
  auto state = std::make_shared<AppState>(std::move(store.writer), std::move(store.reader), dir);
  state->sync->emit = [&app](std::string_view event, std::string_view payload) {
    app.emit(event, payload);
  };
  state->sync->credentials = platform::secret_service_store();
  set_service_presets(*state->sync);
  install_identity_fetches(*state, app.runtime().executor());
  std::shared_ptr<sync::SyncHost> sync_host = state->sync;
  app.states().place<ActivationActions>(message_activation_actions(state));
  place_part_downloader(app, state);
  app.states().place(std::move(state));
  if (app.context().windows.empty())
    throw Error("the app has no window configured", FailureCode::Local);
  bool hidden = start_hidden(collect_arguments());
  platform::WindowConfig config = app.context().windows.front();
  config.visible = !hidden;
  config.focus = !hidden;
  platform::WindowHandlers handlers;
  handlers.open_elsewhere = [&app](const std::string& uri, bool user_initiated) {
    open_elsewhere(app, uri, user_initiated);
  };
  handlers.menu_requested = [&app](double x, double y) {
    std::string payload;
    core::json::Writer(payload)
        .begin_object()
        .raw("x", fmt::format("{}", x))
        .raw("y", fmt::format("{}", y))
        .end_object();
    app.emit("menu-requested", payload);
  };
  handlers.navigation_button = [&app](platform::NavigationButton button) {
    std::string payload;
    core::json::Writer(payload)
        .begin_object()
        .string("button", button == platform::NavigationButton::back ? "back" : "forward")
        .end_object();
    app.emit("navigation-button", payload);
  };
  handlers.key_pressed = [&app](const platform::KeyPress& press) {
    std::string payload;
    core::json::Writer(payload)
        .begin_object()
        .string("key", press.key)
        .boolean("ctrl", press.ctrl)
        .boolean("alt", press.alt)
        .boolean("meta", press.meta)
        .boolean("shift", press.shift)
        .end_object();
    app.emit("key-pressed", payload);
  };
  handlers.resized = [&app] { app.emit("window-resized", "null"); };
  handlers.close_requested = [&app] { close_main_window(app); };
  app.shell().create_window(config, std::move(handlers));
  auto desktop = std::make_shared<DesktopState>();
  desktop->copy_text = platform::copy_to_clipboard;
  app.states().place(std::move(desktop));
  // In this order, as their issues add them: the tray, the desktop registration with the
  // notification thread, the update task, one sync task per account, this start's own launch
  // arguments, the AI tasks and settings, the brand-logo task. (The snap overlay before the
  // tray has no counterpart here: window managers offer their own tiling.)
  build_tray(app, dir, platform::create_tray);
  register_with_desktop(app, dir, desktop_notifications(app, dir));
  start_update_task(app, program_updates(app));
  std::vector<store::AccountRow> accounts;
  {
    auto writer = sync_host->writer->lock();
    accounts = store::list_accounts_rows(*writer);
  }
  // The sync tasks raise the brand-logo wake from the start; its task begins last.
  auto logo_wake = std::make_shared<net::WakeSignal>();
  sync_host->wake_brand_logos = [logo_wake] { logo_wake->notify(); };
  for (const store::AccountRow& account : accounts) {
    sync::start_account_sync(sync_host, app.runtime().executor(), account.id);
  }
  handle_launch_arguments(app, collect_arguments());
  setup_ai(app, std::make_shared<Ai>(dir));
  start_brand_logo_task(app, std::move(logo_wake));
}

int run() {
  std::optional<AppContext> context = build_context_on_big_stack();
  if (!context) {
    std::fputs("creating the generated application context failed\n", stderr);
    return 101;
  }
  std::vector<std::string> arguments = collect_arguments();
  platform::ShellOptions options;
  options.automation =
      std::find(arguments.begin(), arguments.end(), "--automation") != arguments.end();

  std::unique_ptr<platform::InstanceLock> lock;
  try {
    lock = platform::InstanceLock::acquire(platform::user_runtime_folder(), context->identifier,
                                           {arguments, working_directory()});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "building the application failed: %s\n", error.what());
    return 101;
  }
  if (!lock) return 0;  // handed over to the running instance

  std::unique_ptr<platform::Shell> shell;
  try {
    shell = platform::create_shell(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "building the application failed: %s\n", error.what());
    return 101;
  }
  Runtime runtime;
  App app(std::move(*context), *shell, runtime);
  shell->watch_fd(lock->fd(), [&app, &lock] {
    lock->accept_one([&app](platform::HandedOver message) {
      app.shell().post_to_main(
          [&app, message = std::move(message)] { on_second_instance(app, message.arguments); });
    });
  });
  register_content_schemes(app);
  app.states().place(std::make_shared<PendingOpen>());
  app.states().place(std::make_shared<PendingCompose>());
  install_bridge(app);
  return shell->run([&app] {
    try {
      setup_app(app);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Failed to setup app: %s\n", error.what());
      std::_Exit(1);
    }
  });
}

}  // namespace envelark::app

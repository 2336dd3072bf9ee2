// The program's fixed configuration and the page's rights.
#include "app/context.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace envelark::app {

namespace {

// Supplies the fixed settings the shell starts with and decides which calls a page may make.
// build_app_context fills one AppContext from constants. refuse_call first checks the window label
// and the page's origin, then looks up shell operations in the granted list, while command names
// need only the first check. The label given to the window here and the one refuse_call compares
// with have to stay the same.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data: http://mailimage.localhost mailimage: "
    "http://senderphoto.localhost senderphoto: http://senderlogo.localhost senderlogo: "
    "http://mailpart.localhost mailpart:; media-src http://mailpart.localhost mailpart:; "
    "frame-src http://mailpart.localhost mailpart:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; connect-src ipc: http://ipc.localhost http://mailpart.localhost mailpart:";

// The shell operations the page may call: each core area's standard set, plus four window
// actions.
constexpr std::array<std::string_view, 96> kGranted = {
    "app|bundle_type",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|supports_multiple_windows",
    "app|version",
    "app|shell_version",
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    "resources|close",
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    "window|activity_name",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|theme",
    "window|title",
    "window|close",
    "window|minimize",
    "window|start_dragging",
    "window|toggle_maximize",
};

bool is_own_page(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.product_name = "Envelark";
  context.version = "0.2.1";
  context.identifier = kAppIdentifier;
  platform::WindowConfig main;
  // refuse_call compares against this exact label, so renaming it would refuse every call from the
  // main window.
  main.label = "main";
  main.url = "index.html";
  main.title = "Envelark";
  main.width = 1440;
  main.height = 900;
  main.min_width = 960;
  main.min_height = 600;
  main.center = true;
  // Without a system frame the window has no title bar of its own, so the page relies on the
  // granted close, minimize, start_dragging and toggle_maximize operations.
  main.decorations = false;
  main.resizable = true;
  main.visible = true;
  main.focus = true;
  main.zoom_hotkeys = false;
  context.windows.push_back(main);
  // The policy has no script-src, so scripts fall back to default-src 'self' and inline scripts
  // are blocked. Its adjacent literals join into one string, so the space or semicolon between
  // sources must stay inside the quotes.
  context.policy = kPolicy;
  // The feed's address and signing key are settings of the update service.
  context.updater.endpoints = {"https://updates.envelark.app/latest.json"};
  return context;
}

// An empty result means the call may go ahead.
std::optional<std::string> refuse_call(std::string_view key, std::string_view window_label,
                                       std::string_view page_uri) {
  bool allowed = window_label == "main" && is_own_page(page_uri);
  // A plain command name passes without a look-up; whether it exists is settled by invoke_handler,
  // which returns false for an unknown one.
  if (allowed && key.starts_with("plugin:")) {
    // Seven is the length of "plugin:", so "plugin:window|minimize" becomes "window|minimize". The
    // whole remainder must equal an entry; there are no wildcards.
    std::string_view operation = key.substr(7);
    allowed = std::find(kGranted.begin(), kGranted.end(), operation) != kGranted.end();
  }
  if (allowed) return std::nullopt;
  // The key appears in full, prefix included, and the tests compare this sentence exactly.
  return fmt::format("Command {} not allowed by ACL", key);
}

}  // namespace envelark::app

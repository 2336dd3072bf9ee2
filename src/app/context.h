// The compiled-in description of the program that the desktop shell reads once at start-up:
// identity, the main window, the page's content-security policy and rights, the update feed.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace envelark::app {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // minisign public key, Base64 of the two-line key file
};

struct AppContext {
  std::string product_name;
  std::string version;
  // Names the data directory and the single-instance lock.
  std::string identifier;
  // The first window, labelled "main", is the main window; the setup hook builds it.
  std::vector<platform::WindowConfig> windows;
  std::string policy;
  UpdaterSettings updater;
};

inline constexpr std::string_view kAppIdentifier = "com.envelark.mailclient";

AppContext build_app_context();

// Whether the page in window `window_label`, at address `page_uri`, may make the call `key`
// (a command name, or "plugin:area|operation" for the shell's own operations); the refusal text
// when not. Only the app's own page in the main window may call anything.
std::optional<std::string> refuse_call(std::string_view key, std::string_view window_label,
                                       std::string_view page_uri);

// The origin of the app's own page.
inline constexpr std::string_view kPageOrigin = "app://local";

}  // namespace envelark::app

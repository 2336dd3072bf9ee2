// The program's icon in the desktop's tray (a StatusNotifierItem on Linux) with its menu, and the
// clipboard: the two desktop facilities beside the windows that the core asks for.
//
// Main thread only.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace envelark::platform {

struct TrayItem {
  std::string id;  // empty: a separator
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  // A PNG named "{icon_name}.png" in `icon_folder`.
  std::filesystem::path icon_folder;
  std::string icon_name;
  std::vector<TrayItem> menu;
  // The item that the tray's secondary click (the middle button) chooses.
  std::string secondary_item;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void set_tooltip(const std::string& text) = 0;
  // A short text shown beside the icon, such as a count; empty shows none.
  virtual void set_badge(const std::string& text) = 0;
  // True while a tray on the desktop shows the icon; it can come and go with the desktop.
  virtual bool shown() const = 0;
};

// `chosen` is called with the item's id when the user picks it.
using TrayFactory = std::function<std::expected<std::unique_ptr<Tray>, std::string>(
    const TrayConfig& config, std::function<void(const std::string& id)> chosen)>;

// The tray of this platform (libayatana-appindicator).
std::expected<std::unique_ptr<Tray>, std::string> create_tray(
    const TrayConfig& config, std::function<void(const std::string& id)> chosen);

// Puts `text` on the desktop's clipboard, or says why not.
std::expected<void, std::string> copy_to_clipboard(const std::string& text);

}  // namespace envelark::platform

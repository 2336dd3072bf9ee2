// The tray icon as a StatusNotifierItem through libayatana-appindicator, and the clipboard
// through GTK.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>

#include "platform/tray.h"

#include "base/log.h"

// The library's own fallback for desktops without a StatusNotifierItem host, a GtkStatusIcon,
// reads past the end of the icon theme's search path whenever that icon changes (a fault of the
// library as Debian 12 ships it) and crashes the program. The indicator here offers no fallback:
// without a host there is simply no icon, which the program already handles (closing the
// window then ends it).
extern "C" {
struct EnvelarkIndicator {
  AppIndicator parent;
};
struct EnvelarkIndicatorClass {
  AppIndicatorClass parent_class;
};
}

G_DEFINE_TYPE(EnvelarkIndicator, envelark_indicator, APP_INDICATOR_TYPE)

static GtkStatusIcon* envelark_indicator_no_fallback(AppIndicator*) { return nullptr; }
static void envelark_indicator_no_unfallback(AppIndicator*, GtkStatusIcon*) {}

static void envelark_indicator_class_init(EnvelarkIndicatorClass* type) {
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(type);
  indicator->fallback = envelark_indicator_no_fallback;
  indicator->unfallback = envelark_indicator_no_unfallback;
}

static void envelark_indicator_init(EnvelarkIndicator*) {}

namespace envelark::platform {

namespace {

class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray(const TrayConfig& config, std::function<void(const std::string&)> chosen)
      : chosen_(std::move(chosen)) {
    indicator_ = APP_INDICATOR(g_object_new(envelark_indicator_get_type(), "id", config.id.c_str(),
                                            "category", "Communications", "icon-name",
                                            config.icon_name.c_str(), "icon-theme-path",
                                            config.icon_folder.c_str(), nullptr));
    app_indicator_set_title(indicator_, config.tooltip.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayItem& item : config.menu) {
      GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(widget), "envelark-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
      }
      if (item.id == config.secondary_item) secondary_ = widget;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    if (secondary_) app_indicator_set_secondary_activate_target(indicator_, secondary_);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection),
                     this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~AppIndicatorTray() override {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  void set_tooltip(const std::string& text) override {
    app_indicator_set_title(indicator_, text.c_str());
  }
  void set_badge(const std::string& text) override {
    // The guide sizes the label's space, so that the icon doesn't shift as the count changes.
    app_indicator_set_label(indicator_, text.c_str(), text.empty() ? "" : "0000");
  }
  bool shown() const override { return connected_; }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* me = static_cast<AppIndicatorTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "envelark-id"));
    if (!id || !me->chosen_) return;
    try {
      me->chosen_(id);
    } catch (...) {
      log_current_failure("tray menu");
    }
  }
  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<AppIndicatorTray*>(self)->connected_ = connected;
  }

  std::function<void(const std::string&)> chosen_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* secondary_ = nullptr;
  bool connected_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> create_tray(
    const TrayConfig& config, std::function<void(const std::string& id)> chosen) {
  if (!gdk_display_get_default()) return std::unexpected("there is no display");
  return std::make_unique<AppIndicatorTray>(config, std::move(chosen));
}

std::expected<void, std::string> copy_to_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected("the clipboard is in use");
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Other programs may paste after this one has ended.
  gtk_clipboard_store(clipboard);
  return {};
}

}  // namespace envelark::platform

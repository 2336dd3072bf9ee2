// Desktop notifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications), spoken with GDBus.
//
// The service has no list of what it still shows, so the centre keeps its own: a notification
// counts as shown from Notify until CloseNotification or the service's NotificationClosed
// (dismissed, expired, or closed after a button was pressed).
#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/notifications.h"

namespace envelark::platform {

namespace {

// Turns tagged notifications into blocking D-Bus calls and routes button presses back as URLs. The
// factory connects to the session bus and hands the connection to the centre, which subscribes to
// two signals before anything is shown. Showing records the id the service returned along with a
// URL for each action key; a later signal carries that id and key, and the handler looks the URL
// up and passes it to the callback. Both sides meet in one shared record, and its mutex is not
// held during D-Bus calls or the callback.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Applies to each call separately: a show that must also ask for capabilities can wait twice, up
// to 10 seconds.
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kDefaultAction = "default";

// Owns the GError a GLib call may fill in. The pointer must still be null when its address is
// passed, so each call gets a fresh one.
struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text(std::string_view doing) const {
    return std::string(doing) + ": " + (error ? error->message : "no answer");
  }
};

// Owns one reference to a reply; strings read from it with "&s" point into it and are valid only
// while it lives.
struct VariantRef {
  GVariant* value = nullptr;
  ~VariantRef() {
    if (value) g_variant_unref(value);
  }
};

// What the centre and its signal handlers share; the handlers may outlive the centre briefly.
struct Shared {
  std::function<void(const std::string&)> activated;
  std::mutex mutex;
  struct Shown {
    std::string tag;
    std::map<std::string, std::string> urls;  // action key → URL
  };
  // Holds the same ids as the order list, so both change together under the mutex.
  std::map<std::uint32_t, Shown> by_id;
  std::vector<std::pair<std::string, std::uint32_t>> order;  // tag → id, as first shown

  // The caller holds the mutex. An id that is not recorded changes nothing, so the close signal
  // and remove may both forget the same one.
  void forget(std::uint32_t id) {
    by_id.erase(id);
    std::erase_if(order, [&](const auto& entry) { return entry.second == id; });
  }
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* parameters, gpointer data) {
  // The user data is a heap-allocated shared_ptr belonging to this subscription, which keeps the
  // record alive even if the centre is gone.
  auto& shared = **static_cast<std::shared_ptr<Shared>*>(data);
  // The type is checked first because g_variant_get requires a format that matches the value.
  if (g_strcmp0(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    std::string url;
    {
      std::lock_guard lock(shared.mutex);
      auto shown = shared.by_id.find(id);
      if (shown == shared.by_id.end()) return;  // not one of ours
      auto found = shown->second.urls.find(key);
      if (found == shown->second.urls.end()) return;
      // Copied under the lock so the callback runs without it; a callback that calls show or
      // remove would otherwise lock the same mutex again.
      url = found->second;
    }
    try {
      if (shared.activated) shared.activated(url);
    } catch (...) {
      // Nothing may unwind into GLib.
    }
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    std::lock_guard lock(shared.mutex);
    shared.forget(id);
  }
}

void free_shared(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

class FreedesktopNotifications final : public NotificationCentre {
 public:
  // Takes over the caller's reference to the bus. GDBus delivers the signals in the thread-default
  // main context of the constructing thread, so that context must run for presses and closings to
  // be noticed.
  FreedesktopNotifications(GDBusConnection* bus, NotificationIdentity identity,
                           std::function<void(const std::string&)> activated)
      : bus_(bus), identity_(std::move(identity)), shared_(std::make_shared<Shared>()) {
    shared_->activated = std::move(activated);
    for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
      // Each subscription gets its own shared_ptr copy, which GDBus releases through free_shared
      // once the subscription has ended.
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, kService, kInterface, signal, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
          new std::shared_ptr<Shared>(shared_), free_shared));
    }
  }

  ~FreedesktopNotifications() override {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    g_object_unref(bus_);
  }

  std::expected<void, std::string> show(const std::string& tag, const Notification& notification,
                                        bool quiet) override {
    // Zero asks the service for a new notification; an id already recorded for the tag asks it to
    // replace that one.
    std::uint32_t replaces = 0;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [shown_tag, id] : shared_->order)
        if (shown_tag == tag) replaces = id;
    }
    const bool markup = reads_markup();
    std::string body;
    for (const std::string& line : notification.body_lines) {
      if (!body.empty()) body += '\n';
      body += markup ? xml_escape(line) : line;
    }
    Shared::Shown shown{tag, {}};
    // Actions travel as a flat list of key and label pairs: a launch URL and one button give
    // "default", "Open", "button-0" and that button's label.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!notification.launch.empty()) {
      g_variant_builder_add(&actions, "s", kDefaultAction);
      g_variant_builder_add(&actions, "s", "Open");
      shown.urls[kDefaultAction] = notification.launch;
    }
    for (std::size_t i = 0; i < notification.buttons.size(); ++i) {
      const std::string key = "button-" + std::to_string(i);
      g_variant_builder_add(&actions, "s", key.c_str());
      g_variant_builder_add(&actions, "s", notification.buttons[i].label.c_str());
      shown.urls[key] = notification.buttons[i].url;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("email.arrived"));
    if (!identity_.desktop_entry.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                            g_variant_new_string(identity_.desktop_entry.c_str()));
    if (quiet) {
      // An update of what is already there: no sound and no new pop-up where the service can.
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(0));
    } else {
      g_variant_builder_add(&hints, "{sv}", "sound-name",
                            g_variant_new_string("message-new-email"));
    }
    GErrorText error;
    // g_variant_new consumes both builders, so they need no clearing. The final -1 leaves the
    // expiry time to the service.
    VariantRef reply{g_dbus_connection_call_sync(
        bus_, kService, kPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", identity_.app_name.c_str(), replaces,
                      identity_.icon.c_str(), notification.summary.c_str(), body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error.error)};
    if (!reply.value) return std::unexpected(error.text("the notification service"));
    guint32 id = 0;
    g_variant_get(reply.value, "(u)", &id);
    std::lock_guard lock(shared_->mutex);
    // The service may answer with another id than the one to replace. With 5 recorded and 9
    // returned, 5 is forgotten and 9 joins the end of the order; with 5 returned, the tag keeps
    // its place and only its URLs change.
    if (replaces != 0 && replaces != id) shared_->forget(replaces);
    if (!shared_->by_id.contains(id)) shared_->order.emplace_back(tag, id);
    shared_->by_id[id] = std::move(shown);
    return {};
  }

  std::expected<void, std::string> remove(const std::string& tag) override {
    std::optional<std::uint32_t> id;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [shown_tag, shown_id] : shared_->order)
        if (shown_tag == tag) id = shown_id;
    }
    // A tag that is not shown counts as removed, without a call.
    if (!id) return {};
    GErrorText error;
    VariantRef reply{g_dbus_connection_call_sync(
        bus_, kService, kPath, kInterface, "CloseNotification", g_variant_new("(u)", *id), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error.error)};
    // On failure the entry stays recorded, so the tag is still listed and can be removed again.
    if (!reply.value) return std::unexpected(error.text("the notification service"));
    std::lock_guard lock(shared_->mutex);
    shared_->forget(*id);
    return {};
  }

  std::expected<std::vector<std::string>, std::string> shown_tags() override {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::string> tags;
    for (const auto& [tag, id] : shared_->order) tags.push_back(tag);
    return tags;
  }

 private:
  // Asked once: whether the service reads the body as markup (then text must be escaped).
  bool reads_markup() {
    if (markup_) return *markup_;
    GErrorText error;
    VariantRef reply{g_dbus_connection_call_sync(
        bus_, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error.error)};
    // The answer is not cached here, and this body goes out unescaped.
    if (!reply.value) return false;  // asked again next time
    bool markup = false;
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply.value, "(as)", &iter);
    // "&s" borrows each string from the reply, so only the iterator is freed.
    while (g_variant_iter_next(iter, "&s", &capability))
      if (g_strcmp0(capability, "body-markup") == 0) markup = true;
    g_variant_iter_free(iter);
    markup_ = markup;
    return markup;
  }

  GDBusConnection* bus_;
  NotificationIdentity identity_;
  std::shared_ptr<Shared> shared_;
  std::vector<guint> subscriptions_;
  std::optional<bool> markup_;
};

}  // namespace

// Fails only when there is no session bus; whether a notification service answers on it shows at
// the first call. The callback runs from the signal handler, and exceptions it throws are
// swallowed there.
std::expected<std::unique_ptr<NotificationCentre>, std::string> freedesktop_notifications(
    NotificationIdentity identity, std::function<void(const std::string& url)> activated) {
  GErrorText error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
  if (!bus) return std::unexpected(error.text("no session bus"));
  return std::make_unique<FreedesktopNotifications>(bus, std::move(identity), std::move(activated));
}

}  // namespace envelark::platform

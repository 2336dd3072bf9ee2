// The desktop's notification centre as the program's notifications reach it: show (or replace)
// a notification under a tag, take one back, and list the tags still on screen. Clicking a
// notification or one of its buttons hands that button's URL back to the program.
//
// The Linux implementation talks to the freedesktop notification service over D-Bus. Its calls
// block on the bus and may come from any one thread at a time; the activation callback runs on
// the thread whose GLib main context was current when the centre was made (the main thread).
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::platform {

struct NotificationButton {
  std::string label;
  std::string url;  // handed back when the button is pressed
};

struct Notification {
  std::string summary;                  // plain text
  std::vector<std::string> body_lines;  // plain text; escaped here where the service reads markup
  std::string launch;                   // the URL that clicking the notification hands back
  std::vector<NotificationButton> buttons;
};

class NotificationCentre {
 public:
  virtual ~NotificationCentre() = default;
  // Shows `notification` under `tag`, replacing one shown under it before. `quiet`: no sound
  // and no pop-up where the service offers that.
  virtual std::expected<void, std::string> show(const std::string& tag,
                                                const Notification& notification, bool quiet) = 0;
  // Takes back the notification shown under `tag`; a tag with none is no error.
  virtual std::expected<void, std::string> remove(const std::string& tag) = 0;
  // The tags of this program's notifications the user hasn't dismissed and the service hasn't
  // closed, in the order they were first shown.
  virtual std::expected<std::vector<std::string>, std::string> shown_tags() = 0;
};

// "&", "<", ">", the double quote and the apostrophe as their XML entities.
std::string xml_escape(std::string_view text);

struct NotificationIdentity {
  std::string app_name;       // shown by the service as the sender
  std::string desktop_entry;  // the launcher entry's name without ".desktop"
  std::string icon;           // an image file's path, or empty
};

// The session bus's notification service. `activated` gets the URL of the button or
// notification the user chose. Fails when there is no session bus.
std::expected<std::unique_ptr<NotificationCentre>, std::string> freedesktop_notifications(
    NotificationIdentity identity, std::function<void(const std::string& url)> activated);

}  // namespace envelark::platform

// The notifications' managed state as the rest of the program reaches it: the per-install
// action key that activation URLs must carry, the conversation the page shows, the channel to
// the notification thread, and the notifications' log file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/states.h"

namespace envelark::app {

enum class ToastMessage {
  Recheck,      // mail, sync state or the open conversation may have changed
  WindowShown,  // apply the unread indicators again
};

struct Toasts {
  std::string action_key;
  std::filesystem::path data_dir;
  Locked<std::optional<std::int64_t>> open_conversation;
  // The sending end of the notification thread's channel; a message sent while no thread
  // listens is dropped.
  std::function<void(ToastMessage)> channel;
};

// Sends `message` to the notification thread, if there is a `Toasts` state with a channel.
class App;
void send_to_toasts(App& app, ToastMessage message);

// Appends `line` and a line feed to "toasts.log" in `data_dir`, moving a file over 1 MiB aside to
// "toasts.old.log" first. Never fails its caller.
void append_toast_log(const std::filesystem::path& data_dir, std::string_view line);

}  // namespace envelark::app

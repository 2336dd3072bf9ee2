// The notifications' managed state as the rest of the program reaches it: the per-install
// action key that activation URLs must carry, the conversation the page shows, the channel to
// the notification thread, and the notifications' log file.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/states.h"

namespace envelark::app {

// Messages stored by a sync pass as new, by their remote ids in the engine's order.
struct NewMail {
  std::int64_t account_id = 0;
  std::vector<std::string> remote_ids;
  friend bool operator==(const NewMail&, const NewMail&) = default;
};
// Mail, sync state or the open conversation may have changed.
struct Refresh {
  friend bool operator==(const Refresh&, const Refresh&) = default;
};
// The main window was brought up: apply the unread indicators again.
struct WindowShown {
  friend bool operator==(const WindowShown&, const WindowShown&) = default;
};
using ToastMessage = std::variant<NewMail, Refresh, WindowShown>;

// The notification thread's channel: unbounded, in sending order, closed once every sender is
// gone.
class ToastChannel {
 public:
  // The sending end; copies share it, and the channel closes when the last copy goes.
  static std::pair<std::function<void(ToastMessage)>, std::shared_ptr<ToastChannel>> make();

  // The next message, waiting until `deadline` at most (none: no limit). Nothing when the
  // deadline passed with nothing queued, or when the channel is closed and empty.
  enum class Wait { Message, TimedOut, Closed };
  Wait receive(std::optional<std::chrono::steady_clock::time_point> deadline, ToastMessage& out);

  // Dropped once closed.
  void send(ToastMessage message);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ToastMessage> queue_;
  bool closed_ = false;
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

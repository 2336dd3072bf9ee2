// The notification thread "envelark-toasts": it turns the sync engine's news of new mail into
// desktop notifications, takes back those whose conversation is no longer unread in an inbox,
// and keeps the tray icon's unread badge and tooltip in step with the store.
//
// Work arrives on the channel of the `Toasts` state (toasts.h); the thread owns everything in
// its context and takes the store's writer only for its reads, never together with the
// `Toasts` lock, and never while it talks to the desktop.
#pragma once
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app-desktop/toast_rules.h"
#include "app-desktop/toasts.h"
#include "mail-store/connection.h"
#include "platform/notifications.h"

namespace envelark::app {

struct ToastLoopContext {
  std::optional<std::int64_t> last_unread_total;
  ToastHistory history;
  std::string action_key;
  std::filesystem::path data_dir;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::unique_ptr<platform::NotificationCentre> backend;
  std::shared_ptr<Locked<store::Connection>> writer;
  // Where the open conversation is read; gone at the end of the run.
  std::weak_ptr<Toasts> toasts;
  // Whether the main window is on screen, not minimised and has the focus. Asked only while the
  // page shows a conversation.
  std::function<bool()> main_window_in_front;
  // Puts the unread-inbox total on the tray icon: a badge (none for 0, "9+" from ten) and the
  // tooltip.
  std::function<void(std::int64_t total)> show_unread;
  std::shared_ptr<ToastChannel> channel;
};

// The thread's body: runs until the channel is closed and empty.
void toast_loop(ToastLoopContext context);

// The thread, started with a 2 MiB stack; ending the state closes the channel and waits for the
// thread to finish what it is doing.
class ToastThread {
 public:
  // Nothing when the thread couldn't be made (then there are no notifications in this run).
  static std::shared_ptr<ToastThread> start(ToastLoopContext context);
  ToastThread() = default;
  ToastThread(const ToastThread&) = delete;
  ToastThread& operator=(const ToastThread&) = delete;
  ~ToastThread();

 private:
  std::shared_ptr<ToastChannel> channel_;
  pthread_t thread_{};
  bool started_ = false;
};

// The badge for an unread total: "" for none, the number up to 9, "9+" from ten.
std::string unread_badge(std::int64_t total);

}  // namespace envelark::app

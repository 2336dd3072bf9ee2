// The notifications' state as others reach it, their channel, and their log.
#include "app-desktop/toasts.h"

#include "app/app.h"
#include "base/log_file.h"

namespace envelark::app {

namespace {

// Closes the channel when the last copy of the sending end goes.
struct Sender {
  std::shared_ptr<ToastChannel> channel;
  ~Sender() {
    if (channel) channel->close();
  }
};

}  // namespace

std::pair<std::function<void(ToastMessage)>, std::shared_ptr<ToastChannel>> ToastChannel::make() {
  auto channel = std::make_shared<ToastChannel>();
  auto sender = std::make_shared<Sender>();
  sender->channel = channel;
  return {[sender](ToastMessage message) { sender->channel->send(std::move(message)); }, channel};
}

void ToastChannel::send(ToastMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
}

void ToastChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

ToastChannel::Wait ToastChannel::receive(
    std::optional<std::chrono::steady_clock::time_point> deadline, ToastMessage& out) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return !queue_.empty() || closed_; };
  if (deadline)
    ready_.wait_until(lock, *deadline, ready);
  else
    ready_.wait(lock, ready);
  // Queued messages come before both the deadline and the close.
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Wait::Message;
  }
  return closed_ ? Wait::Closed : Wait::TimedOut;
}

void send_to_toasts(App& app, ToastMessage message) {
  std::shared_ptr<Toasts> toasts = app.states().find<Toasts>();
  if (toasts && toasts->channel) toasts->channel(std::move(message));
}

void append_toast_log(const std::filesystem::path& data_dir, std::string_view line) {
  append_to_log_file(data_dir / "toasts.log", std::string(line) + "\n");
}

}  // namespace envelark::app

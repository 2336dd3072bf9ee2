// The notification thread's loop: new mail to notifications, the periodic look back at what is
// still shown, and the unread indicators.
#include "app-desktop/toast_thread.h"

#include <algorithm>
#include <cstdio>

#include "app-desktop/notification_settings.h"
#include "base/log.h"
#include "mail-store/accounts.h"
#include "mail-store/lookups.h"
#include "mail-store/settings.h"

namespace envelark::app {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefreshDelay = std::chrono::milliseconds(400);
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

std::int64_t now_ms(const ToastLoopContext& context) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - context.start);
  return std::max<std::int64_t>(0, elapsed.count());
}

// A switched-off account, or one that is gone, gets no notifications; a switch that can't be
// read counts as on.
bool account_muted(store::Connection& writer, std::int64_t account_id) {
  std::vector<store::AccountRow> accounts;
  try {
    accounts = store::list_accounts_rows(writer);
  } catch (const std::exception&) {
    return true;
  }
  auto row = std::find_if(accounts.begin(), accounts.end(),
                          [&](const store::AccountRow& a) { return a.id == account_id; });
  if (row == accounts.end()) return true;
  try {
    return store::read_setting(writer, muted_setting_key(row->address)).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

struct Candidate {
  std::int64_t sent_at = 0;
  NotificationCandidate toast;
  bool unread = false, in_inbox = false, danger = false;
};

void handle_new_mail(ToastLoopContext& context, const NewMail& mail) {
  std::optional<std::int64_t> open;
  if (std::shared_ptr<Toasts> toasts = context.toasts.lock())
    open = *toasts->open_conversation.lock();
  const bool in_front = open && context.main_window_in_front && context.main_window_in_front();

  std::vector<NotificationCandidate> kept;
  try {
    auto writer = context.writer->lock();
    const bool muted = account_muted(*writer, mail.account_id);
    std::vector<Candidate> candidates;
    for (const std::string& remote_id : mail.remote_ids) {
      std::optional<store::NewMailRow> row =
          store::new_mail_row(*writer, mail.account_id, remote_id);
      if (!row) continue;
      Candidate c;
      c.sent_at = row->sent_at;
      c.toast.conversation_id = row->conversation_id;
      c.toast.account_label = std::move(row->account_label);
      c.toast.sender_name = std::move(row->from_name);
      c.toast.sender_address = std::move(row->from_email);
      c.toast.subject = std::move(row->subject);
      c.toast.snippet = std::move(row->snippet);
      c.unread = row->unread;
      c.in_inbox = row->in_inbox;
      c.danger = row->danger;
      c.toast.flagged = row->caution_or_danger;
      candidates.push_back(std::move(c));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.sent_at < b.sent_at; });
    for (Candidate& c : candidates) {
      if (!c.unread || !c.in_inbox || c.danger || muted) continue;
      if (open && c.toast.conversation_id == *open && in_front) continue;
      kept.push_back(std::move(c.toast));
    }
  } catch (const std::exception& error) {
    append_toast_log(context.data_dir, std::string("couldn't read new mail: ") + error.what());
    return;
  }
  show_pending_toast(*context.backend, context.data_dir,
                     build_toast_xml(context.history, now_ms(context), kept, context.action_key));
}

void refresh_unread_indicators(ToastLoopContext& context) {
  std::int64_t total = 0;
  try {
    auto writer = context.writer->lock();
    for (const auto& [account, count] : store::unread_inbox_counts(*writer)) total += count;
  } catch (const std::exception&) {
    return;
  }
  if (context.last_unread_total == total) return;
  context.last_unread_total = total;
  if (context.show_unread) context.show_unread(total);
}

void refresh_toasts(ToastLoopContext& context) {
  auto tags = context.backend->shown_tags();
  if (!tags) {
    append_toast_log(context.data_dir, "couldn't read Action Center: " + tags.error());
    refresh_unread_indicators(context);
    return;
  }
  const std::vector<std::int64_t> shown = conversation_ids_from_tags(*tags);
  std::vector<std::int64_t> ids = shown;
  if (context.history.summary)
    ids.insert(ids.end(), context.history.summary->conversations.begin(),
               context.history.summary->conversations.end());
  std::set<std::int64_t> still;
  try {
    auto writer = context.writer->lock();
    for (std::int64_t id : ids) {
      if (store::conversation_unread_in_inbox(*writer, id)) still.insert(id);
    }
  } catch (const std::exception& error) {
    append_toast_log(context.data_dir, std::string("couldn't check toasts: ") + error.what());
    refresh_unread_indicators(context);
    return;
  }
  std::vector<PendingToast> removals;
  for (std::int64_t id : shown)
    if (!still.contains(id))
      removals.emplace_back(RemoveToast{std::string(kConversationTagPrefix) + std::to_string(id)});
  if (context.history.summary) {
    SummaryToast& summary = *context.history.summary;
    std::erase_if(summary.conversations, [&](std::int64_t id) { return !still.contains(id); });
    const bool on_screen = std::find(tags->begin(), tags->end(), kSummaryTag) != tags->end();
    if (on_screen && summary.conversations.empty()) {
      removals.emplace_back(RemoveToast{std::string(kSummaryTag)});
      context.history.summary.reset();
    } else if (!on_screen) {
      context.history.summary.reset();
    }
  }
  show_pending_toast(*context.backend, context.data_dir, std::move(removals));
  refresh_unread_indicators(context);
}

void* toast_thread_main(void* data) {
  std::unique_ptr<ToastLoopContext> context(static_cast<ToastLoopContext*>(data));
  try {
    toast_loop(std::move(*context));
  } catch (...) {
    log_current_failure("the notification thread stopped");
  }
  return nullptr;
}

}  // namespace

std::string unread_badge(std::int64_t total) {
  if (total <= 0) return "";
  if (total >= 10) return "9+";
  return std::to_string(total);
}

void toast_loop(ToastLoopContext context) {
  std::optional<Clock::time_point> refresh_deadline;
  for (;;) {
    ToastMessage message;
    switch (context.channel->receive(refresh_deadline, message)) {
      case ToastChannel::Wait::Closed: return;
      case ToastChannel::Wait::TimedOut:
        refresh_toasts(context);
        refresh_deadline.reset();
        continue;
      case ToastChannel::Wait::Message: break;
    }
    if (const auto* mail = std::get_if<NewMail>(&message))
      handle_new_mail(context, *mail);
    else if (std::holds_alternative<WindowShown>(message))
      context.last_unread_total.reset();
    // Never pushed back: a steady stream still gets a refresh 400 ms after its first message.
    if (!refresh_deadline) refresh_deadline = Clock::now() + kRefreshDelay;
  }
}

std::shared_ptr<ToastThread> ToastThread::start(ToastLoopContext context) {
  auto thread = std::make_shared<ToastThread>();
  thread->channel_ = context.channel;
  auto owned = std::make_unique<ToastLoopContext>(std::move(context));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStack);
  const int rc = pthread_create(&thread->thread_, &attributes, toast_thread_main, owned.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return nullptr;
  owned.release();  // the thread's own from here
  pthread_setname_np(thread->thread_, "envelark-toasts");
  thread->started_ = true;
  return thread;
}

ToastThread::~ToastThread() {
  if (!started_) return;
  if (channel_) channel_->close();
  pthread_join(thread_, nullptr);
}

}  // namespace envelark::app

// The engine's calls out to the running application: events to the page, wakes to the tasks.
#include "mail-sync/host.h"

#include <string>

#include "base/log.h"
#include "mail-core/json.h"
#include "mail-store/queue.h"

namespace envelark::sync {

namespace {

// The page and the background tasks are told in passing: a failure there must never stop the
// sync step that told them.
template <class F>
void call_quietly(const std::function<F>& call, auto&&... args) {
  if (!call) return;
  try {
    call(args...);
  } catch (...) {
    log_current_failure("telling of a sync step");
  }
}

}  // namespace

void emit_account_event(SyncHost& host, std::string_view event, std::int64_t account_id) {
  call_quietly(host.emit, event, std::to_string(account_id));
}

void emit_mail_notice(SyncHost& host, std::string_view text) {
  call_quietly(host.emit, "mail-notice", core::json::quote(text));
}

void wake_background_tasks(SyncHost& host) {
  call_quietly(host.wake_embedding);
  call_quietly(host.wake_brand_logos);
}

void announce_mail_changed(SyncHost& host, std::int64_t account_id) {
  emit_account_event(host, "mail-changed", account_id);
  wake_background_tasks(host);
}

void ask_withdrawal(SyncHost& host, std::int64_t op_id) {
  host.withdrawals_asked.lock()->insert(op_id);
}

bool decide_withdrawal(SyncHost& host, std::int64_t op_id) {
  auto writer = host.writer->lock();
  // Cleared with the writer held, so that a pass sees the op either asked for or decided.
  struct Decided {
    SyncHost& host;
    std::int64_t op_id;
    ~Decided() { host.withdrawals_asked.lock()->erase(op_id); }
  } decided{host, op_id};
  return store::withdraw_op(*writer, op_id, "send", std::nullopt);
}

void wake_account_sync(SyncHost& host, std::int64_t account_id) {
  auto wakers = host.account_wakers.lock();
  if (auto found = wakers->find(account_id); found != wakers->end()) found->second->notify();
}

void sync_now(SyncHost& host) {
  auto wakers = host.account_wakers.lock();
  for (auto& [account, wake] : *wakers) wake->notify();
}

void notify_new_mail(SyncHost& host, std::int64_t account_id, std::vector<std::string> remote_ids) {
  call_quietly(host.notify_new_mail, account_id, std::move(remote_ids));
}

}  // namespace envelark::sync

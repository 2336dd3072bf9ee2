// What the sync engine reaches of the running application: the store's writer, the sync log,
// the accounts' statuses, the page's events and the background tasks it wakes. The application
// builds one at start-up and keeps it for the life of the program.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.h"
#include "mail-auth/client.h"
#include "mail-store/connection.h"
#include "mail-store/types.h"
#include "mail-sync/status.h"
#include "net/wake.h"

namespace envelark::platform {
class CredentialStore;
}
namespace envelark::jmap {
struct JmapClientOptions;
}

namespace envelark::store {
struct AccountRow;
}

namespace envelark::sync {

class AccountCredential;
struct AccountConnection;  // account_task.h

using StoreWriter = Locked<store::Connection>;

struct SyncHost {
  // Taken only around single store calls (or a short run of them), never across a call to a
  // server.
  std::shared_ptr<StoreWriter> writer;
  std::filesystem::path sync_log;
  // Account id → its last recorded status; an account without an entry counts as Syncing.
  Locked<std::map<std::int64_t, SyncStatus>> sync_statuses;
  // Raises an event with its JSON payload to every page; any thread, never throws.
  std::function<void(std::string_view event, std::string_view payload_json)> emit;
  // The background embedding of new mail and the brand-logo search; empty while the task that
  // would be woken doesn't exist. Never block.
  std::function<void()> wake_embedding;
  std::function<void()> wake_brand_logos;
  // Hands the remote ids of messages new to the store to the notification thread, which decides
  // what to show; empty while there is none (the news is then dropped). Never blocks.
  std::function<void(std::int64_t account_id, std::vector<std::string> remote_ids)> notify_new_mail;
  // Where the accounts' secrets are kept; calls block (the blocking pool runs them).
  std::shared_ptr<platform::CredentialStore> credentials;
  // The built-in sign-in services; an account of a service without its preset can't sync.
  std::optional<auth::ServicePreset> google, fastmail;
  std::string google_smtp;  // Google's submission server, beside the preset's IMAP server
  // The HTTP settings of JMAP connections (the Fastmail preset's server_url is their base URL);
  // none for the defaults. Tests trust their own authority here.
  std::shared_ptr<const jmap::JmapClientOptions> jmap_client;
  // Account id → what it signs in with, published by its sync task for the commands that talk
  // to the account's server directly.
  Locked<std::map<std::int64_t, std::shared_ptr<AccountCredential>>> account_credentials;
  // Ops whose withdrawal the user asked for (the Undo of a send) and the writer hasn't decided
  // yet: the replay starts none of them until the decision, so an undo that arrived in time
  // wins however long it waits for the writer.
  Locked<std::set<std::int64_t>> withdrawals_asked;
  // Account id → its sync task's wake handle, published by the task when it starts.
  Locked<std::map<std::int64_t, std::shared_ptr<net::WakeSignal>>> account_wakers;
  // Account id → a way to stop its running sync task; with `forget`, what the task published
  // (its status, credential and wake handle) goes too, for an account that is gone.
  Locked<std::map<std::int64_t, std::function<void(bool forget)>>> sync_tasks;
  // Started by each start of an account's sync task, once it holds the account's credential and
  // before it first connects: the fetch of the account's sending identities. Empty when nothing
  // fetches them. Must not block: the fetch runs as a task of its own.
  std::function<void(std::int64_t account_id, store::Service service,
                     std::shared_ptr<AccountCredential> credential)>
      fetch_identities;
  // Which provider an account's sync task connects through, chosen by the application from the
  // account's row, with what the account signs in with. Empty: no account can sync.
  std::function<AccountConnection(SyncHost& host, const store::AccountRow& row,
                                  std::shared_ptr<AccountCredential> credential)>
      connect_account;
};

// Raises an event whose payload is the account id ("mail-changed", "sync-status").
void emit_account_event(SyncHost& host, std::string_view event, std::int64_t account_id);

// Raises "mail-notice" with the sentence as a JSON string: the page shows it as a passing message.
void emit_mail_notice(SyncHost& host, std::string_view text);

// After every batch of mail stored or removed: the embedding and brand-logo tasks look again.
void wake_background_tasks(SyncHost& host);

// What a batch of mail stored or removed tells the rest of the program: "mail-changed" for the
// page, then the background tasks' wake-ups.
void announce_mail_changed(SyncHost& host, std::int64_t account_id);

// Ends the account's sync task's current wait (kept for its next wait when it is busy).
void wake_account_sync(SyncHost& host, std::int64_t account_id);
// The same for every account.
void sync_now(SyncHost& host);

// The undo of a send, in two halves. As soon as the request is there (never waiting for the
// writer): from then on no pass starts the op until the second half has decided.
void ask_withdrawal(SyncHost& host, std::int64_t op_id);
// Under the writer: withdraws the send if no try has reached it (true), and lets the replay have
// it again either way.
bool decide_withdrawal(SyncHost& host, std::int64_t op_id);

// Hands messages new to the store to the notification thread, when there is one.
void notify_new_mail(SyncHost& host, std::int64_t account_id, std::vector<std::string> remote_ids);

}  // namespace envelark::sync

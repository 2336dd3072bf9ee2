// Snoozing and its undo, and the account's Snoozed folder, found in the store or made on the
// server over a session or connection of this call's own.
#include <asio/awaitable.hpp>

#include "app-accounts/account_servers.h"
#include "app-accounts/accounts.h"
#include "app-mail/actions.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "app/records.h"
#include "mail-core/json_writer.h"
#include "mail-store/accounts.h"
#include "mail-store/lookups.h"
#include "mail-store/mail_actions.h"
#include "mail-store/queue.h"
#include "mail-sync/host.h"
#include "provider-jmap/mailboxes.h"

namespace envelark::app {

namespace {

// Moves a conversation into its account's Snoozed folder with an until time, and reverses that
// from the record the first command answered with. snooze finds the account and the source folder,
// gets the target from ensure_snoozed_folder, then changes the store and wakes the account's sync;
// undo_snooze does the same from the returned record. The store's writer lock is taken in short
// scopes that end before a wait on the server.
constexpr std::string_view kSnoozedName = "Snoozed";

// What snooze answers with and undo_snooze takes back, so the keys here must stay the ones
// snoozed_from_json reads.
std::string snoozed_json(const store::Snoozed& snoozed) {
  std::string out;
  core::json::Writer writer(out);
  write_moved(writer.begin_object().key("moved"), snoozed.moved);
  writer.i64_list("back", snoozed.back).end_object();
  return out;
}

store::Snoozed snoozed_from_json(const Json& value) {
  store::Snoozed snoozed;
  read_struct(value, "struct Snoozed",
              {{"moved", [&](const Json& v) { snoozed.moved = moved_from_json(v); }},
               {"back", [&](const Json& v) {
                  for (const Json& id : json_to_array(v)) snoozed.back.push_back(json_to_i64(id));
                }}});
  return snoozed;
}

}  // namespace

asio::awaitable<std::int64_t> ensure_snoozed_folder(AppState& state, std::int64_t account_id) {
  // Snoozes at once make one folder: each after the first finds the one the first made.
  auto locking = state.snoozed_folder_lock.lock();
  // Held until the function returns, over the server call as well, so a second caller reaches the
  // lookup only after the new folder has been stored.
  const net::AsyncLock held = co_await std::move(locking);
  {
    // This scope ends before the server is asked, so other users of the writer don't wait for the
    // network.
    auto writer = state.writer->lock();
    if (auto known = store::find_folder_by_name(*writer, account_id, kSnoozedName))
      co_return *known;
  }
  OverJmap over_jmap = [](jmap::JmapProvider& provider) {
    return jmap::create_folder(provider, std::string(kSnoozedName));
  };
  // The IMAP side takes a folder of that name the server already has.
  OverImap over_imap = [](imap::ImapSession& session) {
    return session.create_folder(std::string(kSnoozedName));
  };
  auto making = ask_account_server(state, account_id, std::move(over_jmap), std::move(over_imap));
  const std::string made = co_await std::move(making);
  // Locked afresh now that the server has answered. The folder is stored under the fixed name, the
  // one the lookup above searches for.
  auto writer = state.writer->lock();
  co_return store::upsert_folder(*writer, account_id, made, store::Role::Custom, kSnoozedName);
}

asio::awaitable<std::string> snooze(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  const store::View view = read_view(call, "view");
  const std::int64_t until = read_integer_argument(call, "until");
  std::int64_t account = 0;
  {
    auto writer = state.writer->lock();
    // The account comes from the conversation itself, not from the call.
    account = store::get_conversation_account(*writer, id);
  }
  const std::int64_t from = view_source_folder(state, account, view);
  auto finding = ensure_snoozed_folder(state, account);
  const std::int64_t snoozed_folder = co_await std::move(finding);
  store::Snoozed snoozed;
  {
    // The writer was free while the folder was being found or made, so both folders are checked
    // against the account under the same lock that makes the move.
    auto writer = state.writer->lock();
    require_folders_of(*writer, account, {from, snoozed_folder});
    snoozed = store::snooze_conversation(*writer, id, from, snoozed_folder, until);
  }
  // Runs after the change is stored and the lock released, so the woken task can find it.
  sync::wake_account_sync(*state.sync, account);
  co_return snoozed_json(snoozed);
}

asio::awaitable<std::string> undo_snooze(const Call& call, AppState& state) {
  const store::Snoozed snoozed = read_record_argument(call, "snoozed", snoozed_from_json);
  std::int64_t account = 0;
  bool undone = false;
  {
    auto writer = state.writer->lock();
    // The account is found through the folder the mail was moved from.
    account = store::get_folder_account(*writer, snoozed.moved.from);
    undone = store::undo_snooze(*writer, snoozed);
  }
  sync::wake_account_sync(*state.sync, account);
  // The answer is a bare JSON true or false; the sync is woken in either case.
  co_return std::string(undone ? "true" : "false");
}

}  // namespace envelark::app

// Snoozing and its undo, and the account's Snoozed folder, found in the store or made on the
// server over a connection of this call's own.
#include <asio/awaitable.hpp>

#include "app/accounts.h"
#include "app/actions.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "app/records.h"
#include "mail-store/accounts.h"
#include "mail-store/lookups.h"
#include "mail-store/mail_actions.h"
#include "mail-store/queue.h"
#include "mail-sync/account_task.h"
#include "mail-sync/host.h"
#include "provider-imap/session.h"

namespace envelark::app {

namespace {

// Used for the look-up in the store, for the folder made on the server and for the row saved
// afterwards; the three have to agree or the folder would not be found again.
constexpr std::string_view kSnoozedName = "Snoozed";
constexpr std::string_view kAccountRemoved = "That account has been removed.";

// A provider failure as the user reads it.
[[noreturn]] void fail_with(const sync::SyncError& error) { throw Error(error.display_text()); }

// Hands out a shared pointer copied under the lock. The caller can then wait for a token without
// holding up the other users of the map, and the credential stays alive even if its entry is
// removed meanwhile.
std::shared_ptr<sync::AccountCredential> account_credential(AppState& state,
                                                            std::int64_t account_id) {
  auto credentials = state.sync->account_credentials.lock();
  auto found = credentials->find(account_id);
  if (found == credentials->end()) throw UserMessage(kSignInAgain);
  return found->second;
}

// The Snoozed folder's remote name on an IMAP account's server, made there when it is missing.
asio::awaitable<std::string> imap_snoozed_folder(AppState& state, const store::AccountRow& row,
                                                 std::string token) {
  std::expected<imap::ImapProvider, std::string> provider =
      sync::account_imap_provider(*state.sync, row);
  if (!provider) throw UserMessage(provider.error());
  auto opening = imap::open_imap_session(*provider, std::move(token));
  auto session = co_await std::move(opening);
  if (!session) fail_with(session.error());
  auto creating = (*session)->create_folder(std::string(kSnoozedName));
  auto created = co_await std::move(creating);
  if (!created) fail_with(created.error());
  co_return std::move(*created);
}

// Written by hand in the shape snoozed_from_json reads, because undo_snooze takes such a record
// back: the member names must change in both. With 4 and 9 in back, the text ends in
// "back":[4,9]}; with none, in "back":[]}.
std::string snoozed_json(const store::Snoozed& snoozed) {
  std::string out = "{\"moved\":" + moved_json(snoozed.moved) + ",\"back\":[";
  for (std::size_t i = 0; i < snoozed.back.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(snoozed.back[i]);
  }
  return out + "]}";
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

// Asks the store first, so an account whose folder is known needs neither a credential nor a
// connection. Otherwise it gets a token, makes the folder on the server and records it. The writer
// is locked only before and after the waits, never across them, as other threads would be blocked
// for as long as the server takes.
asio::awaitable<std::int64_t> ensure_snoozed_folder(AppState& state, std::int64_t account_id) {
  {
    auto writer = state.writer->lock();
    if (auto known = store::find_folder_by_name(*writer, account_id, kSnoozedName))
      co_return *known;
  }
  const store::AccountRow row = check_account_exists(state, account_id);
  std::shared_ptr<sync::AccountCredential> credential = account_credential(state, account_id);
  auto asking = credential->access_token();
  auto token = co_await std::move(asking);
  if (!token) fail_with(token.error());
  // JMAP accounts (the Fastmail service) have no provider in this version, so they never sync
  // and never publish a credential: the look-up above has already answered for them.
  if (row.service == store::Service::Fastmail) throw UserMessage(kNotAvailableYet);
  auto making = imap_snoozed_folder(state, row, std::move(*token));
  const std::string remote_id = co_await std::move(making);
  auto writer = state.writer->lock();
  // Saved under the plain name beside whatever remote name the server's folder has, so that the
  // look-up at the top finds it next time.
  co_return store::upsert_folder(*writer, account_id, remote_id, store::Role::Custom, kSnoozedName);
}

asio::awaitable<std::string> snooze(const Call& call) {
  AppState& state = call_state<AppState>(call, "state");
  // All three arguments are read before the store or the server is touched, so a bad one leaves no
  // folder behind.
  const std::int64_t id = read_integer_argument(call, "id");
  const store::View view = read_view(call, "view");
  const std::int64_t until = read_integer_argument(call, "until");
  std::int64_t account = 0;
  {
    auto writer = state.writer->lock();
    account = store::get_conversation_account(*writer, id);
  }
  const std::int64_t from = view_source_folder(state, account, view);
  auto finding = ensure_snoozed_folder(state, account);
  const std::int64_t snoozed_folder = co_await std::move(finding);
  store::Snoozed snoozed;
  {
    auto writer = state.writer->lock();
    // The writer was released while the folder was being found, and the account or its folders may
    // have changed since. Checking under the same lock as the move leaves no gap between the two.
    require_folders_of(*writer, account, {from, snoozed_folder});
    snoozed = store::snooze_conversation(*writer, id, from, snoozed_folder, until);
  }
  // Comes after the block, so that the woken sync can take the writer and find the move already
  // stored.
  sync::wake_account_sync(*state.sync, account);
  co_return snoozed_json(snoozed);
}

asio::awaitable<std::string> undo_snooze(const Call& call) {
  AppState& state = call_state<AppState>(call, "state");
  const store::Snoozed snoozed = read_record_argument(call, "snoozed", snoozed_from_json);
  std::int64_t account = 0;
  bool undone = false;
  {
    auto writer = state.writer->lock();
    // The record carries no account, so it is taken from the folder the messages were moved out
    // of.
    account = store::get_folder_account(*writer, snoozed.moved.from);
    undone = store::undo_snooze(*writer, snoozed);
  }
  // Wakes the sync whether or not anything was undone; only the answer tells the two apart.
  sync::wake_account_sync(*state.sync, account);
  co_return std::string(undone ? "true" : "false");
}

}  // namespace envelark::app

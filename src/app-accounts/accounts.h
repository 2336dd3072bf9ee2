// Accounts as the account commands keep them: the row and its credential, created, checked,
// re-keyed and removed together, and the listing the page builds its sidebar from.
//
// Store work takes the writer only around its statements; credential-store calls run on the
// blocking pool with no lock held. Sentences meant for the user are thrown as UserMessage.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mail-auth/client.h"
#include "mail-auth/oauth.h"
#include "mail-store/connection.h"
#include "mail-store/records.h"
#include "mail-sync/credentials.h"
#include "mail-sync/status.h"

namespace envelark::app {

class App;
struct AppState;

inline constexpr std::string_view kAccountRemoved = "That account has been removed.";
inline constexpr std::string_view kCouldNotSaveSignIn = "Couldn't save your sign-in. Try again.";

// The built-in sign-in service of a Google or Fastmail account; none for "imap".
const std::optional<auth::ServicePreset>& service_preset(const AppState& state,
                                                         store::Service service);

// The account's row as the read-only connection sees it; UserMessage kAccountRemoved when there
// is none.
store::AccountRow check_account_exists(AppState& state, std::int64_t account_id);

// What a new account signs in with: a password for its own servers, or the grant (and the first
// access token) of a sign-in that has just finished.
struct NewPassword {
  std::string password;
  store::MailServers servers;
};
struct NewGrant {
  auth::BearerToken access;
  sync::Grant grant;
};
using NewAccountCredential = std::variant<NewPassword, NewGrant>;

// Inserts the account (label trimmed, or the address when blank), keeps its credential and
// starts its sync, then raises "mail-changed"; the new id. "{address} is already added." for an
// address already stored (compared byte for byte); kCouldNotSaveSignIn, with nothing left
// behind, when the credential couldn't be kept.
asio::awaitable<std::int64_t> create_account(App& app, AppState& state, store::Service service,
                                             store::AccountDetails details, std::string address,
                                             NewAccountCredential credential);

// Writes the account's secret in place of the one it had, while the account still exists: the
// account is looked at before and after the write, and a secret written for an account removed
// meanwhile is deleted again. UserMessage kAccountRemoved or kCouldNotSaveSignIn otherwise.
asio::awaitable<void> keep_account_secret(AppState& state, std::int64_t account_id,
                                          sync::Secret secret);

// Revokes a grant that has just been obtained and is not kept, unless an account of that address
// exists and the service's client is built in (the grant is then that account's too).
asio::awaitable<void> discard_new_grant(AppState& state, store::Service service,
                                        std::string address, sync::Grant grant);

// Removes everything the program keeps for the account: its sync task and table entries, its
// rows, its cached parts, its credential; its grant is revoked in the background. "mail-changed"
// afterwards.
asio::awaitable<void> remove_account_everywhere(App& app, AppState& state, std::int64_t account_id);

// One element of the list_accounts answer.
struct AccountSummary {
  store::AccountRow row;
  std::optional<sync::SyncStatus> status;  // none: nothing recorded yet
  std::int64_t unread = 0;
};
// [{"id","label","address","service","glyph","hue","chroma","servers","unread","status",
// "statusDetail"},…], compact, every key always present.
std::string account_summaries_json(const std::vector<AccountSummary>& summaries);

}  // namespace envelark::app

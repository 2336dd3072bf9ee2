// The account commands: finding an address's mail servers, adding an account with a password or
// through its service's sign-in, signing one in again, changing its look, listing and removing.
#pragma once
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "app/call.h"
#include "mail-provider/sync_error.h"
#include "mail-store/records.h"

namespace envelark::app {

struct AppState;

// address: text → a discovery answer, {"kind": "servers" | "signInWith" | "needsOwnSignIn" |
// "nothing", …}. Never an error of its own: every failure inside ends in one of the answers.
asio::awaitable<std::string> find_mail_servers(const Call& call);

// The sentence for a failed check of the server labelled `label` ("incoming mail", "sending").
// A refusal's own text comes through as written: it names what the user must change.
std::string password_error_text(const provider::SyncError& error, std::string_view label);

// Signs in to the IMAP server as the sync engine would, then to the SMTP server, and leaves;
// none when both took the password, else the sentence for the user.
asio::awaitable<std::optional<std::string>> check_servers(store::MailServers servers,
                                                          std::string password);

// details, address, password, servers → the new account's id.
asio::awaitable<std::string> add_password_account(const Call& call, AppState& state);
// service, details → the new account's id, after the service's sign-in window.
asio::awaitable<std::string> add_account(const Call& call, AppState& state);
// accountId, password → null; the account's sync restarts with the new password.
asio::awaitable<std::string> reconnect_with_password(const Call& call, AppState& state);
// accountId → null; the account's sync restarts with the new sign-in's grant.
asio::awaitable<std::string> reconnect_account(const Call& call, AppState& state);
// accountId → null.
asio::awaitable<std::string> remove_account(const Call& call, AppState& state);
// accountId, details → null.
asio::awaitable<std::string> update_account(const Call& call, AppState& state);
// → every account with its unread count and sync state.
asio::awaitable<std::string> list_accounts(const Call& call, AppState& state);

}  // namespace envelark::app

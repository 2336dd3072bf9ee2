// A command's own way to an account's mail server, for the few commands that must ask it
// themselves (what the store keeps no bytes of, the Snoozed folder): the secret the account's
// sync task keeps current, and a session or connection opened for the command alone and dropped
// when it ends, never the sync task's.
//
// Failures are thrown as the sentence the user reads.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mail-provider/sync_error.h"
#include "mail-store/records.h"
#include "provider-imap/session.h"
#include "provider-jmap/provider.h"

namespace envelark::app {

struct AppState;

// The sentence for a failure of a mail server or of the sign-in: its code's sentence, else the
// failure's text as describe_error words it.
std::string server_error_message(const provider::SyncError& error);

using OverJmap =
    std::function<asio::awaitable<provider::SyncResult<std::string>>(jmap::JmapProvider&)>;
using OverImap =
    std::function<asio::awaitable<provider::SyncResult<std::string>>(imap::ImapSession&)>;

// Asks the account's server over a connection of the call's own: `over_jmap` on the built-in
// JMAP service for a "fastmail" account, `over_imap` on a signed-in IMAP session for a "google"
// or "imap" one. It signs in with the secret of the credential the account's sync task published
// (the stored password, or a current access token): "This account needs you to sign in again."
// when there is none; "That account has been removed." for an account that's gone.
asio::awaitable<std::string> ask_account_server(AppState& state, std::int64_t account_id,
                                                OverJmap over_jmap, OverImap over_imap);

}  // namespace envelark::app

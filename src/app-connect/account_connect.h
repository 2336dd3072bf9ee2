// Which provider an account's sync task connects through, and how: the account's IMAP and SMTP
// servers or its JMAP service, opened with the account's credential, with the ingest that stores
// what the provider fetches. The application hands account_connection to the sync host.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "mail-store/records.h"
#include "mail-sync/account_task.h"
#include "provider-imap/provider.h"

namespace envelark::app {

// The account's IMAP access, for its sync task and for the commands that open a session of
// their own: Google's built-in servers with the account's address as user name (token sign-in),
// or the account's own servers and user name (password sign-in). The sentence for the user
// when there is none: an own-server account without stored servers, a Google account without
// the built-in service, or a Fastmail account (JMAP).
std::expected<imap::ImapProvider, std::string> account_imap_provider(const sync::SyncHost& host,
                                                                     const store::AccountRow& row);

// Opens the account's IMAP session with a token and the ingest that stores what it fetches;
// every later sign-in of the session (a reconnection, the watcher's connection, a submission)
// asks `credential` for a current token.
sync::ConnectAccount connect_imap_account(imap::ImapProvider provider,
                                          std::shared_ptr<sync::AccountCredential> credential,
                                          std::shared_ptr<sync::StoreWriter> writer,
                                          std::int64_t account_id);

// How the account's sync task connects: Fastmail accounts over JMAP from the Fastmail preset's
// base URL, the others over IMAP (none when account_imap_provider has no servers for it).
sync::AccountConnection account_connection(sync::SyncHost& host, const store::AccountRow& row,
                                           std::shared_ptr<sync::AccountCredential> credential);

}  // namespace envelark::app

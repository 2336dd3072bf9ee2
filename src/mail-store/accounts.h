// Accounts and folders as the store hands them out, and the writing of a server's folder.
//
// The account commands create, change and remove account rows through the writers below;
// `upsert_folder` needs the writer too, and the readers work on either connection.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-store/connection.h"
#include "mail-store/records.h"
#include "mail-store/types.h"

namespace envelark::store {

// Every account, by id ascending. A `servers` text that can't be read gives no servers.
std::vector<AccountRow> list_accounts_rows(Connection& connection);

// Whether an account has this id.
bool account_exists(Connection& connection, std::int64_t account_id);

// Inserts an account row with no servers and returns its id. An address already added fails
// as Refused (SQLite's constraint error).
std::int64_t insert_account(Connection& connection, std::string_view label,
                            std::string_view address, Service service, std::string_view glyph,
                            double hue, double chroma);
// Stores the account's mail servers (the password accounts' own settings).
void set_account_servers(Connection& connection, std::int64_t account_id,
                         const MailServers& servers);
// Replaces what the user named and coloured the account.
void update_account_details(Connection& connection, std::int64_t account_id, std::string_view label,
                            std::string_view glyph, double hue, double chroma);
// Removes the account's row (the schema takes its folders and messages with it) and its
// messages' search entries, which nothing else removes; its settings stay.
void delete_account_row(Connection& connection, std::int64_t account_id);
// The statements of a removal, in one transaction: the account's full-text rows, its settings
// (every key ending in ":{id}" or ".{id}") and its row, which takes everything hanging off it.
// Returns the ids of the account's attachments, whose cached part files go afterwards.
std::vector<std::int64_t> delete_account_rows(Connection& connection, std::int64_t account_id);

// The folder-list query's select list and order: id, account_id, remote_id, role, name and the
// number of the folder's conversations with unread mail; by role (inbox, drafts, sent, archive,
// spam, trash, then any other text) and then name. ?1 is the account id.
extern const std::string_view kFolderListQuery;

// One row of the folder-list query.
Folder read_folder_row(const Statement& row);

// An account's folder list, through kFolderListQuery.
std::vector<Folder> list_folder_rows(Connection& connection, std::int64_t account_id);

// Inserts the folder, or keeps the account's row with that remote id (and its id) and replaces
// its role and name. Returns the folder's id either way.
std::int64_t upsert_folder(Connection& connection, std::int64_t account_id,
                           std::string_view remote_id, Role role, std::string_view name);

// A folder of the account whose role column holds the role's text; when several have it, the
// first SQLite produces. None when the account has no such folder.
std::optional<std::int64_t> get_role_folder_id(Connection& connection, std::int64_t account_id,
                                               Role role);
// The same look-up for the folder's remote id (used for the sent and drafts folders).
std::optional<std::string> get_role_folder_remote_id(Connection& connection,
                                                     std::int64_t account_id, Role role);

// (account id, unread inbox conversations) for every account that has any. A conversation in
// two inbox folders of one account counts twice. The cost grows with the unread conversations,
// not with the mailbox.
std::vector<std::pair<std::int64_t, std::int64_t>> unread_inbox_counts(Connection& connection);

}  // namespace envelark::store

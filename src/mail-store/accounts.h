// Accounts and folders as the store hands them out, and the writing of a server's folder.
//
// Creating, changing and removing account rows belongs to the account commands; here they are
// only read. `upsert_folder` needs the writer; the readers work on either connection.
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

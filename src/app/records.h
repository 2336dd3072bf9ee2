// Readers of the shared records that commands take as arguments: list views, folder roles, mail
// services, an account's servers and look, and the undo record of a move. Each value reader throws
// JsonReadError with the complaint the page sees inside the argument error; each argument reader
// wraps it for one key of a call.
#pragma once
#include <string_view>

#include "app/call.h"
#include "app/json_tree.h"
#include "mail-store/records.h"
#include "mail-store/types.h"

namespace envelark::app {

// A string holding a role name, or an object whose one member is a role name with value null.
store::Role role_from_json(const Json& value);
// An object tagged by "kind": "role" with "role", "folder" with "id", or "flagged".
store::View view_from_json(const Json& value);
// A service name, read like a role.
store::Service service_from_json(const Json& value);

// {"imap", "smtp", "username"}: three texts.
store::MailServers mail_servers_from_json(const Json& value);
// {"label", "glyph", "hue", "chroma"}: two texts and two numbers.
store::AccountDetails account_details_from_json(const Json& value);
// {"messageIds", "from", "to"}: the moved message ids and the two folder ids.
store::Moved moved_from_json(const Json& value);

store::View read_view(const Call& call, std::string_view key);
store::Role read_role(const Call& call, std::string_view key);
store::Service read_service(const Call& call, std::string_view key);
store::MailServers read_mail_servers(const Call& call, std::string_view key);
store::AccountDetails read_account_details(const Call& call, std::string_view key);
store::Moved read_moved(const Call& call, std::string_view key);

}  // namespace envelark::app

// Readers of the shared records that commands take as arguments: list views, folder roles and
// mail services. Each value reader throws JsonReadError with the complaint the page sees inside
// the argument error; each argument reader wraps it for one key of a call.
#pragma once
#include <string_view>

#include "app/call.h"
#include "app/json_tree.h"
#include "mail-store/types.h"

namespace envelark::app {

// A string holding a role name, or an object whose one member is a role name with value null.
store::Role role_from_json(const Json& value);
// An object tagged by "kind": "role" with "role", "folder" with "id", or "flagged".
store::View view_from_json(const Json& value);
// A service name, read like a role.
store::Service service_from_json(const Json& value);

store::View read_view(const Call& call, std::string_view key);
store::Role read_role(const Call& call, std::string_view key);
store::Service read_service(const Call& call, std::string_view key);

}  // namespace envelark::app

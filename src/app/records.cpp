// Reading the shared records that commands take from their arguments.
#include "app/records.h"

#include <optional>

namespace envelark::app {

namespace {

// A name's position here is the number role_from_json casts to store::Role, so the order has to
// follow that enum: "archive", at index 3, becomes the role whose value is 3. Moving a name
// silently changes what is read.
const std::initializer_list<std::string_view> kRoleNames = {"inbox", "drafts", "sent",  "archive",
                                                            "spam",  "trash",  "custom"};
// The positions are the case labels of the switch in view_from_json: 0 for "role", 1 for "folder",
// and "flagged" takes the default.
const std::initializer_list<std::string_view> kViewKinds = {"role", "folder", "flagged"};
// In the order the services were declared, which the complaint lists.
const std::initializer_list<std::string_view> kServiceNames = {"fastmail", "google", "imap"};

}  // namespace

store::Role role_from_json(const Json& value) {
  return static_cast<store::Role>(read_unit_variant(value, kRoleNames));
}

store::Service service_from_json(const Json& value) {
  std::size_t index = read_unit_variant(value, kServiceNames);
  // Going back from the index to the name leaves this list free to differ in order from the enum.
  // The dereference relies on parse_service knowing each name in the list.
  return *store::parse_service(*(kServiceNames.begin() + index));
}

// Works in two passes, since "kind" may stand after the field it governs: the first settles the
// variant, the second looks up only what that variant needs. {"id":7,"kind":"folder"} gives kind
// 1, then a FolderView of 7.
store::View view_from_json(const Json& value) {
  const Json::Object* object = value.object();
  if (!object) throw_invalid_type(value, "internally tagged enum View");
  std::optional<std::size_t> kind;
  for (const JsonMember& member : *object) {
    if (member.name != "kind") continue;
    // Refused even when both say the same. It also means kind is still empty when the names are
    // compared below, so the check after that loop speaks for this member alone.
    if (kind) throw_duplicate_field("kind");
    const std::string* name = member.value.string();
    if (!name) throw_invalid_type(member.value, "variant identifier");
    std::size_t i = 0;
    for (std::string_view known : kViewKinds) {
      if (known == *name) kind = i;
      ++i;
    }
    if (!kind) throw_unknown_variant(*name, kViewKinds);
  }
  if (!kind) throw_missing_field("kind");

  // The variant's own field, wherever it stands; every other member is ignored.
  auto field = [&](std::string_view name) -> const Json& {
    core::json::Lookup found = core::json::find(value, name);
    // Only a field the variant asks for gets this check: a repeated "id" is an error in a folder
    // view and goes unnoticed in a flagged one.
    if (found.repeated) throw_duplicate_field(name);
    if (!found.value) throw_missing_field(name);
    return *found.value;
  };
  switch (*kind) {
    case 0: return store::RoleView{role_from_json(field("role"))};
    case 1: return store::FolderView{json_to_i64(field("id"))};
    default: return store::FlaggedView{};
  }
}

store::MailServers mail_servers_from_json(const Json& value) {
  store::MailServers servers;
  read_struct(value, "struct MailServers",
              {{"imap", [&](const Json& v) { servers.imap = json_to_string(v); }},
               {"smtp", [&](const Json& v) { servers.smtp = json_to_string(v); }},
               {"username", [&](const Json& v) { servers.username = json_to_string(v); }}});
  return servers;
}

store::AccountDetails account_details_from_json(const Json& value) {
  store::AccountDetails details;
  read_struct(value, "struct AccountDetails",
              {{"label", [&](const Json& v) { details.label = json_to_string(v); }},
               {"glyph", [&](const Json& v) { details.glyph = json_to_string(v); }},
               {"hue", [&](const Json& v) { details.hue = json_to_f64(v); }},
               {"chroma", [&](const Json& v) { details.chroma = json_to_f64(v); }}});
  return details;
}

store::Moved moved_from_json(const Json& value) {
  store::Moved moved;
  read_struct(value, "struct Moved",
              {{"messageIds",
                [&](const Json& v) {
                  // Ids are appended in the order given, repeats included; an empty array leaves
                  // the list empty.
                  for (const Json& id : json_to_array(v))
                    moved.message_ids.push_back(json_to_i64(id));
                }},
               {"from", [&](const Json& v) { moved.from = json_to_i64(v); }},
               {"to", [&](const Json& v) { moved.to = json_to_i64(v); }}});
  return moved;
}

store::View read_view(const Call& call, std::string_view key) {
  return read_record_argument(call, key, view_from_json);
}

store::Role read_role(const Call& call, std::string_view key) {
  return read_record_argument(call, key, role_from_json);
}

store::Service read_service(const Call& call, std::string_view key) {
  return read_record_argument(call, key, service_from_json);
}

store::MailServers read_mail_servers(const Call& call, std::string_view key) {
  return read_record_argument(call, key, mail_servers_from_json);
}

store::AccountDetails read_account_details(const Call& call, std::string_view key) {
  return read_record_argument(call, key, account_details_from_json);
}

store::Moved read_moved(const Call& call, std::string_view key) {
  return read_record_argument(call, key, moved_from_json);
}

}  // namespace envelark::app

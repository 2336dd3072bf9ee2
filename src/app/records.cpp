// Reading list views, folder roles and mail services from command arguments.
#include "app/records.h"

#include <optional>

namespace envelark::app {

namespace {

const std::initializer_list<std::string_view> kRoleNames = {"inbox", "drafts", "sent",  "archive",
                                                            "spam",  "trash",  "custom"};
const std::initializer_list<std::string_view> kViewKinds = {"role", "folder", "flagged"};
// In the order the services were declared, which the complaint lists.
const std::initializer_list<std::string_view> kServiceNames = {"fastmail", "google", "imap"};

}  // namespace

store::Role role_from_json(const Json& value) {
  return static_cast<store::Role>(read_unit_variant(value, kRoleNames));
}

store::Service service_from_json(const Json& value) {
  std::size_t index = read_unit_variant(value, kServiceNames);
  return *store::parse_service(*(kServiceNames.begin() + index));
}

store::View view_from_json(const Json& value) {
  const Json::Object* object = value.object();
  if (!object) throw_invalid_type(value, "internally tagged enum View");
  std::optional<std::size_t> kind;
  for (const JsonMember& member : *object) {
    if (member.name != "kind") continue;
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
    const Json* found = nullptr;
    for (const JsonMember& member : *object) {
      if (member.name != name) continue;
      if (found) throw_duplicate_field(name);
      found = &member.value;
    }
    if (!found) throw_missing_field(name);
    return *found;
  };
  switch (*kind) {
    case 0: return store::RoleView{role_from_json(field("role"))};
    case 1: return store::FolderView{json_to_i64(field("id"))};
    default: return store::FlaggedView{};
  }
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

}  // namespace envelark::app

// Writers and lenient readers of the JSON kept in the store's columns.
#include "mail-store/json_columns.h"

#include <algorithm>

#include "mail-store/json.h"

namespace envelark::store {

namespace {

// A member that must be a text: none when it is missing, repeated or of another type.
std::optional<std::string> required_text(const json::Node& object, std::string_view key) {
  json::Lookup found = json::find(object, key);
  if (!found.value || found.repeated || !found.value->is_string()) return std::nullopt;
  return found.value->text;
}

// A method of an unsubscribe record: absent or null is fine, a text is the method, anything
// else spoils the record (false).
bool optional_method(const json::Node* value, std::optional<std::string>& method) {
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  method = value->text;
  return true;
}

}  // namespace

std::string write_servers_json(const MailServers& servers) {
  std::string out = "{\"imap\":";
  json::append_string(out, servers.imap);
  out += ",\"smtp\":";
  json::append_string(out, servers.smtp);
  out += ",\"username\":";
  json::append_string(out, servers.username);
  out += '}';
  return out;
}

std::optional<MailServers> read_servers_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto root = json::parse(*text);
  if (!root || root->type != json::Node::Type::Object) return std::nullopt;
  auto imap = required_text(*root, "imap");
  auto smtp = required_text(*root, "smtp");
  auto username = required_text(*root, "username");
  if (!imap || !smtp || !username) return std::nullopt;
  return MailServers{std::move(*imap), std::move(*smtp), std::move(*username)};
}

std::string write_unsubscribe_json(const Unsubscribe& unsubscribe) {
  std::string out = "{";
  auto member = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    if (out.size() > 1) out += ',';
    json::append_string(out, key);
    out += ':';
    json::append_string(out, *value);
  };
  member("oneClick", unsubscribe.one_click);
  member("mailto", unsubscribe.mailto);
  member("web", unsubscribe.web);
  out += '}';
  return out;
}

std::optional<Unsubscribe> read_unsubscribe_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto root = json::parse(*text);
  if (!root) return std::nullopt;
  Unsubscribe result;
  if (root->type == json::Node::Type::Array) {
    if (root->items.size() != 3) return std::nullopt;
    if (!optional_method(&root->items[0], result.one_click) ||
        !optional_method(&root->items[1], result.mailto) ||
        !optional_method(&root->items[2], result.web))
      return std::nullopt;
    return result;
  }
  if (root->type != json::Node::Type::Object) return std::nullopt;
  for (auto [key, method] : {std::pair{"oneClick", &result.one_click},
                             std::pair{"mailto", &result.mailto}, std::pair{"web", &result.web}}) {
    json::Lookup found = json::find(*root, key);
    if (found.repeated || !optional_method(found.value, *method)) return std::nullopt;
  }
  return result;
}

std::string write_address_list_json(std::span<const MessageAddress> addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::append_optional_string(out, addresses[i].name);
    out += ',';
    json::append_string(out, addresses[i].email);
    out += ']';
  }
  out += ']';
  return out;
}

std::vector<Person> read_person_list_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root || root->type != json::Node::Type::Array) return {};
  std::vector<Person> people;
  people.reserve(root->items.size());
  for (const json::Node& pair : root->items) {
    if (pair.type != json::Node::Type::Array || pair.items.size() != 2) return {};
    const json::Node& name = pair.items[0];
    const json::Node& email = pair.items[1];
    if (!(name.is_null() || name.is_string()) || !email.is_string()) return {};
    people.push_back(
        {name.is_null() ? std::nullopt : std::optional<std::string>(name.text), email.text});
  }
  return people;
}

std::string write_string_list_json(std::span<const std::string> texts) {
  std::string out;
  json::append_string_list(out, texts);
  return out;
}

std::vector<std::string> read_string_list_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root || root->type != json::Node::Type::Array) return {};
  std::vector<std::string> texts;
  texts.reserve(root->items.size());
  for (const json::Node& item : root->items) {
    if (!item.is_string()) return {};
    texts.push_back(item.text);
  }
  return texts;
}

std::vector<safety::LinkCheck> read_link_checks_json(std::string_view text) {
  auto root = json::parse(text);
  if (!root || root->type != json::Node::Type::Array) return {};
  std::vector<safety::LinkCheck> checks;
  checks.reserve(root->items.size());
  for (const json::Node& item : root->items) {
    std::optional<std::string> url, shown, host;
    if (item.type == json::Node::Type::Object) {
      url = required_text(item, "url");
      shown = required_text(item, "shown");
      host = required_text(item, "host");
    } else if (item.type == json::Node::Type::Array && item.items.size() == 3 &&
               std::all_of(item.items.begin(), item.items.end(),
                           [](const json::Node& part) { return part.is_string(); })) {
      url = item.items[0].text;
      shown = item.items[1].text;
      host = item.items[2].text;
    }
    if (!url || !shown || !host) return {};
    checks.push_back({std::move(*url), std::move(*shown), std::move(*host)});
  }
  return checks;
}

}  // namespace envelark::store

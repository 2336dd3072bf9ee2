// Writers and lenient readers of the JSON kept in the store's columns.
#include "mail-store/json_columns.h"

#include <algorithm>

#include "mail-core/json_writer.h"
#include "mail-store/json.h"

namespace envelark::store {

namespace {

// A member that must be a text: none when it is missing, repeated or of another type.
std::optional<std::string> required_text(const json::Node& object, std::string_view key) {
  // find reports a repeated key through a separate flag beside the value, so a repeat must be
  // tested here or one of the two values would be taken silently.
  json::Lookup found = json::find(object, key);
  // string() gives a null pointer for a value of another type. An empty text still has a pointer
  // and so counts as present.
  if (!found.value || found.repeated || !found.value->string()) return std::nullopt;
  return *found.value->string();
}

// A method of an unsubscribe record: absent or null is fine, a text is the method, anything
// else spoils the record (false).
bool optional_method(const json::Node* value, std::optional<std::string>& method) {
  // The output is left untouched here, so a caller must pass one that is still empty for a missing
  // key or null to read as an absent method.
  if (!value || value->is_null()) return true;
  if (!value->string()) return false;
  method = *value->string();
  return true;
}

}  // namespace

std::string write_servers_json(const MailServers& servers) {
  std::string out;
  // The order of these calls is the key order in the stored text.
  core::json::Writer(out)
      .begin_object()
      .string("imap", servers.imap)
      .string("smtp", servers.smtp)
      .string("username", servers.username)
      .end_object();
  return out;
}

std::optional<MailServers> read_servers_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto root = json::parse(*text);
  // An array is refused here even with three texts in it. Unlike the unsubscribe record, the
  // servers have no positional form.
  if (!root || !root->object()) return std::nullopt;
  auto imap = required_text(*root, "imap");
  auto smtp = required_text(*root, "smtp");
  auto username = required_text(*root, "username");
  if (!imap || !smtp || !username) return std::nullopt;
  return MailServers{std::move(*imap), std::move(*smtp), std::move(*username)};
}

std::string write_unsubscribe_json(const Unsubscribe& unsubscribe) {
  using core::json::Absent;
  std::string out;
  // Absent::omit drops the key instead of writing null. With no method at all the text is "{}",
  // which reads back as a record without methods, whereas a NULL column reads as no record.
  core::json::Writer(out)
      .begin_object()
      .optional_string("oneClick", unsubscribe.one_click, Absent::omit)
      .optional_string("mailto", unsubscribe.mailto, Absent::omit)
      .optional_string("web", unsubscribe.web, Absent::omit)
      .end_object();
  return out;
}

std::optional<Unsubscribe> read_unsubscribe_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto root = json::parse(*text);
  if (!root) return std::nullopt;
  Unsubscribe result;
  // The pointer looks into root, which has to stay alive while the items are read.
  if (const json::Node::Array* items = root->array()) {
    // The position alone says which method an element is, so a shorter array is not padded:
    // ["o",null] gives no record, while ["o",null,"w"] gives a one-click and a web method.
    if (items->size() != 3) return std::nullopt;
    if (!optional_method(&(*items)[0], result.one_click) ||
        !optional_method(&(*items)[1], result.mailto) || !optional_method(&(*items)[2], result.web))
      return std::nullopt;
    return result;
  }
  if (!root->object()) return std::nullopt;
  // Each key is paired with the address of its field in result, so writing through method fills
  // the record although the pair itself is a copy.
  for (auto [key, method] : {std::pair{"oneClick", &result.one_click},
                             std::pair{"mailto", &result.mailto}, std::pair{"web", &result.web}}) {
    json::Lookup found = json::find(*root, key);
    // A key that is not there gives a null value, which optional_method accepts, so {} passes all
    // three rounds. A repeat has to be refused separately because its value alone may look valid.
    if (found.repeated || !optional_method(found.value, *method)) return std::nullopt;
  }
  return result;
}

std::string write_address_list_json(std::span<const MessageAddress> addresses) {
  std::string out;
  core::json::Writer(out).array(addresses,
                                [](core::json::Writer& out, const MessageAddress& address) {
                                  out.begin_array().optional_string(address.name);
                                  out.string(address.email).end_array();
                                });
  return out;
}

std::vector<Person> read_person_list_json(std::string_view text) {
  auto root = json::parse(text);
  // Null both when the text does not parse and when it is valid JSON of another type, so one test
  // covers both.
  const json::Node::Array* items = root ? root->array() : nullptr;
  if (!items) return {};
  std::vector<Person> people;
  people.reserve(items->size());
  for (const json::Node& item : *items) {
    const json::Node::Array* pair = item.array();
    // Returning here also drops the people already collected: [["n","a"],"x"] gives an empty list,
    // not one person.
    if (!pair || pair->size() != 2) return {};
    const json::Node& name = (*pair)[0];
    const std::string* email = (*pair)[1].string();
    if (!(name.is_null() || name.string()) || !email) return {};
    // The name check above lets only null or a text through, so the pointer from name.string() can
    // be dereferenced once null is ruled out.
    people.push_back(
        {name.is_null() ? std::nullopt : std::optional<std::string>(*name.string()), *email});
  }
  return people;
}

std::string write_string_list_json(std::span<const std::string> texts) {
  std::string out;
  core::json::Writer(out).string_list(texts);
  return out;
}

std::vector<std::string> read_string_list_json(std::string_view text) {
  auto root = json::parse(text);
  const json::Node::Array* items = root ? root->array() : nullptr;
  if (!items) return {};
  std::vector<std::string> texts;
  texts.reserve(items->size());
  for (const json::Node& item : *items) {
    // One element of another type discards the whole list, so ["a",1] does not yield "a" alone.
    if (!item.string()) return {};
    texts.push_back(*item.string());
  }
  return texts;
}

std::vector<safety::LinkCheck> read_link_checks_json(std::string_view text) {
  auto root = json::parse(text);
  const json::Node::Array* items = root ? root->array() : nullptr;
  if (!items) return {};
  std::vector<safety::LinkCheck> checks;
  checks.reserve(items->size());
  for (const json::Node& item : *items) {
    // Declared inside the loop, so each element starts with three empty values and cannot inherit
    // a part from the one before.
    std::optional<std::string> url, shown, host;
    const json::Node::Array* parts = item.array();
    if (item.object()) {
      url = required_text(item, "url");
      shown = required_text(item, "shown");
      host = required_text(item, "host");
    } else if (parts && parts->size() == 3 &&
               std::all_of(parts->begin(), parts->end(),
                           [](const json::Node& part) { return part.string() != nullptr; })) {
      // The condition above has established three elements that are all texts, so none of these
      // pointers is null.
      url = *(*parts)[0].string();
      shown = *(*parts)[1].string();
      host = *(*parts)[2].string();
    }
    // Both forms meet here. An element that is neither, such as 7 or a pair, leaves all three
    // empty, and an object with a bad member leaves at least one empty.
    if (!url || !shown || !host) return {};
    checks.push_back({std::move(*url), std::move(*shown), std::move(*host)});
  }
  return checks;
}

}  // namespace envelark::store

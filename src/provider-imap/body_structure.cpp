// Reading BODYSTRUCTURE values into a tree.
#include "provider-imap/body_structure.h"

#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

// A position past the end and an item that is no string both give nullopt, so callers can read
// fixed positions of a short list without checking its length.
std::optional<std::string> text_of(const std::vector<Value>& items, std::size_t at) {
  if (at >= items.size()) return std::nullopt;
  const auto text = items[at].string();
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The list is flat, name then value: ("charset" "utf-8" "format") gives one pair, since a last
// name without a value is dropped. A value that is no string becomes "", while a name that is none
// drops its pair.
Parameters parameters_of(const std::vector<Value>& items, std::size_t at) {
  Parameters parameters;
  if (at >= items.size() || !items[at].is_list()) return parameters;
  const auto& list = items[at].items;
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
    const auto name = list[i].string();
    const auto value = list[i + 1].string();
    if (name) parameters.emplace_back(std::string(*name), std::string(value.value_or("")));
  }
  return parameters;
}

// Takes both ("attachment" ("filename" "a.pdf")) and a bare string, which becomes a type without
// parameters.
std::optional<Disposition> disposition_of(const std::vector<Value>& items, std::size_t at) {
  if (at >= items.size()) return std::nullopt;
  const Value& value = items[at];
  if (auto type = value.string()) return Disposition{std::string(*type), {}};
  if (!value.is_list() || value.items.empty()) return std::nullopt;
  auto type = value.items[0].string();
  if (!type) return std::nullopt;
  return Disposition{std::string(*type), parameters_of(value.items, 1)};
}

std::vector<std::string> languages_of(const std::vector<Value>& items, std::size_t at) {
  std::vector<std::string> languages;
  if (at >= items.size()) return languages;
  if (auto one = items[at].string()) {
    languages.emplace_back(*one);
  } else if (items[at].is_list()) {
    for (const auto& item : items[at].items) {
      if (auto language = item.string()) languages.emplace_back(*language);
    }
  }
  return languages;
}

std::optional<std::uint64_t> number_of(const std::vector<Value>& items, std::size_t at) {
  return at < items.size() ? items[at].number() : std::nullopt;
}

// The extension fields shared by both kinds of node, from `at` on: disposition, language, location.
void read_extensions(BodyStructure& node, const std::vector<Value>& items, std::size_t at) {
  node.disposition = disposition_of(items, at);
  node.language = languages_of(items, at + 1);
  node.location = text_of(items, at + 2);
}

}  // namespace

std::optional<BodyStructure> parse_body_structure(const Value& value) {
  if (!value.is_list() || value.items.empty()) return std::nullopt;
  const auto& items = value.items;
  BodyStructure node;
  if (items[0].is_list()) {
    std::size_t i = 0;
    // The loop leaves i on the first item after the children. With two children the subtype is
    // item 2, the parameters item 3 and the extensions start at item 4.
    for (; i < items.size() && items[i].is_list(); ++i) {
      auto child = parse_body_structure(items[i]);
      // One unreadable child fails the whole tree; skipping it would shift the positions of its
      // later siblings.
      if (!child) return std::nullopt;
      node.parts.push_back(std::move(*child));
    }
    node.type = "multipart";
    node.subtype = text_of(items, i).value_or("");
    node.parameters = parameters_of(items, i + 1);
    read_extensions(node, items, i + 2);
    return node;
  }
  // NIL stands for a type the server couldn't read, which the reader takes for text.
  auto type = text_of(items, 0);
  if (!type && !items[0].is_nil()) return std::nullopt;
  node.type = type.value_or("");
  node.subtype = text_of(items, 1).value_or("");
  node.parameters = parameters_of(items, 2);
  node.id = text_of(items, 3);
  node.description = text_of(items, 4);
  node.encoding = text_of(items, 5).value_or("");
  node.size = number_of(items, 6).value_or(0);
  // Index of the MD5 field, with the extensions right after it. Items 0 to 6 are common to all
  // leaves; a text part adds its line count (next is 8), a message part its envelope, body and
  // line count (next is 10).
  std::size_t next = 7;
  const bool message =
      ascii_iequals(node.type, "message") &&
      (ascii_iequals(node.subtype, "rfc822") || ascii_iequals(node.subtype, "global"));
  // Without both lists the node is read as a basic part, so next stays 7.
  if (message && items.size() > 8 && items[7].is_list() && items[8].is_list()) {
    // A nested body that can't be read leaves message null but keeps the outer node, and the later
    // positions still count it.
    if (auto body = parse_body_structure(items[8])) {
      node.message = std::make_shared<const BodyStructure>(std::move(*body));
    }
    node.lines = number_of(items, 9);
    next = 10;
  } else if (ascii_iequals(node.type, "text")) {
    node.lines = number_of(items, 7);
    next = 8;
  }
  node.md5 = text_of(items, next);
  read_extensions(node, items, next + 1);
  return node;
}

}  // namespace envelark::imap

// UID set text and the items of a FETCH answer.
#include "provider-imap/fetch.h"

#include <algorithm>

#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

std::optional<std::uint32_t> u32_of(const Value& value) {
  const auto number = value.number();
  if (!number || *number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// BODY[] with no section path, with or without a partial origin such as <0>.
bool is_whole_body(std::string_view name) {
  if (!name.starts_with("BODY[]")) return false;
  name.remove_prefix(6);
  return name.empty() || (name.front() == '<' && name.back() == '>');
}

}  // namespace

std::string uid_set_text(std::vector<std::uint32_t> uids) {
  std::ranges::sort(uids);
  const auto [first, last] = std::ranges::unique(uids);
  uids.erase(first, last);
  std::string text;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(uids[i]);
    if (j > i) text += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return text;
}

std::string changed_since_modifier(std::uint64_t modseq) {
  if (modseq == 0) return {};
  return " (CHANGEDSINCE " + std::to_string(modseq) + ")";
}

FetchedMessage read_fetched_message(Value items) {
  FetchedMessage message;
  if (!items.is_list()) return message;
  auto& list = items.items;
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
    if (list[i].kind != Value::Kind::Atom) continue;
    const std::string name = ascii_upper(list[i].text);
    Value& value = list[i + 1];
    if (name == "UID") {
      if (auto uid = u32_of(value)) message.uid = uid;
    } else if (name == "MODSEQ") {
      if (value.is_list() && !value.items.empty()) {
        if (auto modseq = value.items[0].number()) message.modseq = modseq;
      }
    } else if (name == "X-GM-MSGID") {
      if (auto id = value.number()) message.gmail_message_id = id;
    } else if (name == "X-GM-THRID") {
      if (auto id = value.number()) message.gmail_thread_id = id;
    } else if (name == "INTERNALDATE") {
      if (auto date = value.string()) message.internal_date = std::string(*date);
    } else if (name == "FLAGS") {
      if (!value.is_list()) continue;
      message.seen =
          std::ranges::any_of(value.items, [](const Value& f) { return f.is_atom("\\Seen"); });
      message.flagged =
          std::ranges::any_of(value.items, [](const Value& f) { return f.is_atom("\\Flagged"); });
    } else if (name == "X-GM-LABELS") {
      if (!value.is_list()) continue;
      message.gmail_labels.clear();
      for (const auto& label : value.items) {
        if (auto text = label.string()) message.gmail_labels.emplace_back(*text);
      }
    } else if (is_whole_body(name)) {
      if (value.kind == Value::Kind::String || value.kind == Value::Kind::Atom) {
        message.body_prefix = std::move(value.text);
      }
    } else if (name == "BODYSTRUCTURE") {
      if (auto structure = parse_body_structure(value)) {
        message.body_structures.push_back(std::move(*structure));
      }
    }
  }
  return message;
}

}  // namespace envelark::imap

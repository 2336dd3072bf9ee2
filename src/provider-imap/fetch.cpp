// UID set text and the items of a FETCH answer.
#include "provider-imap/fetch.h"

#include <algorithm>
#include <utility>

#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

// Writes and reads UID sets as text and picks data items out of a parsed FETCH answer, keeping no
// state between calls. uid_set_contains expands a set with uid_set_ranges on each call, and
// answers_uid_in joins the two halves by looking up an answer's UID and testing it against the
// set. Both walks over an answer take its list as name and value pairs, two elements at a time.
// UIDs pass through u32_of, which gives none for a number above 32 bits instead of letting the
// cast wrap it.
std::optional<std::uint32_t> u32_of(const Value& value) {
  const auto number = value.number();
  if (!number || *number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// BODY[] with no section path, with or without a partial origin such as <0>.
bool is_whole_body(std::string_view name) {
  if (!name.starts_with("BODY[]")) return false;
  // Six is the length of "BODY[]": "BODY[]<0>" leaves "<0>", and the empty test must come before
  // front() and back().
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
    // i and j bound one run: for 3, 4, 5, 7 the first pass stops at j = 2, writes "3:5" and goes
    // on at 7. The +1 in the loop wraps only for 4294967295, which sorts last, so the size check
    // ends the run first.
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!text.empty()) text += ',';
    text += std::to_string(uids[i]);
    if (j > i) text += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return text;
}

std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> uid_set_ranges(
    std::string_view text) {
  constexpr std::uint32_t kTop = 0xFFFFFFFFu;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  // One end of a range: a number, or none for "*".
  const auto end_of = [](std::string_view end) -> std::optional<std::optional<std::uint32_t>> {
    // Two layers: the outer optional says whether the end reads at all, the inner one whether it
    // is a number or "*".
    if (end == "*") return std::optional<std::uint32_t>();
    if (auto number = digits_value<std::uint32_t>(end)) return number;
    return std::nullopt;
  };
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Without this check the emptied text would end the loop as if the set were complete.
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // "3,"
    const auto colon = item.find(':');
    const auto first = end_of(item.substr(0, colon));
    // A single number serves as both ends, so "7" becomes 7 to 7.
    const auto last = colon == std::string_view::npos ? first : end_of(item.substr(colon + 1));
    if (!first || !last) return std::nullopt;
    if (!*first && !*last) {
      ranges.emplace_back(1, kTop);
    } else if (!*first || !*last) {
      // Just one end is a number here, and the nested value_or finds it on either side: "100:*"
      // and "*:100" both give 100 to kTop.
      ranges.emplace_back(first->value_or(last->value_or(kTop)), kTop);
    } else {
      ranges.emplace_back(std::min(**first, **last), std::max(**first, **last));
    }
  }
  return ranges;
}

bool uid_set_contains(std::string_view set, std::uint32_t uid) {
  const auto ranges = uid_set_ranges(set);
  return ranges && std::ranges::any_of(*ranges, [&](const auto& range) {
           return range.first <= uid && uid <= range.second;
         });
}

std::string changed_since_modifier(std::uint64_t modseq) {
  if (modseq == 0) return {};
  return " (CHANGEDSINCE " + std::to_string(modseq) + ")";
}

const Value* fetched_item(const Value& items, std::string_view name) {
  if (!items.is_list()) return nullptr;
  const Value* found = nullptr;
  // The i + 1 bound drops a last name that has no value after it.
  for (std::size_t i = 0; i + 1 < items.items.size(); i += 2) {
    const Value& item = items.items[i];
    if (item.kind == Value::Kind::Atom && ascii_iequals(item.text, name))
      found = &items.items[i + 1];
  }
  return found;
}

Value* fetched_item(Value& items, std::string_view name) {
  // as_const picks the const overload; without it this function would call itself. Casting const
  // away is allowed because items came in as non-const.
  return const_cast<Value*>(fetched_item(std::as_const(items), name));
}

bool answers_uid_in(const Response& response, std::string_view uid_set) {
  if (!response.is("FETCH") || response.data.empty()) return false;
  const Value* uid = fetched_item(response.data.front(), "UID");
  const auto number = uid ? u32_of(*uid) : std::nullopt;
  return number && uid_set_contains(uid_set, *number);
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
      // Assigned only when the value reads, so an unreadable later item leaves the earlier one
      // standing.
      if (auto uid = u32_of(value)) message.uid = uid;
    } else if (name == "MODSEQ") {
      if (value.is_list() && !value.items.empty()) {
        // The number arrives inside a list of its own, as in MODSEQ (12121231000).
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
      // Labels are appended one by one below, so an earlier item's labels have to go first.
      message.gmail_labels.clear();
      for (const auto& label : value.items) {
        if (auto text = label.string()) message.gmail_labels.emplace_back(*text);
      }
    } else if (is_whole_body(name)) {
      if (value.kind == Value::Kind::String || value.kind == Value::Kind::Atom) {
        message.body_prefix = std::move(value.text);
        message.has_body = true;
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

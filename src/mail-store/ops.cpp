// Writing and strictly reading the operation payload JSON.
#include "mail-store/ops.h"

#include <limits>

#include <fmt/format.h>

#include "mail-store/json.h"

namespace envelark::store {

void append_person_json(std::string& out, const Person& person) {
  out += "{\"name\":";
  json::append_optional_string(out, person.name);
  out += ",\"email\":";
  json::append_string(out, person.email);
  out += '}';
}

void append_people_json(std::string& out, const std::vector<Person>& people) {
  out += '[';
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (i) out += ',';
    append_person_json(out, people[i]);
  }
  out += ']';
}

namespace {

using json::Node;

// ---- writing ----

void append_key(std::string& out, std::string_view key) {
  out += ',';
  json::append_string(out, key);
  out += ':';
}

void append_mail(std::string& out, const OutgoingMail& mail) {
  append_key(out, "message_id");
  json::append_string(out, mail.message_id);
  append_key(out, "from");
  append_person_json(out, mail.from);
  append_key(out, "to");
  append_people_json(out, mail.to);
  append_key(out, "cc");
  append_people_json(out, mail.cc);
  append_key(out, "bcc");
  append_people_json(out, mail.bcc);
  append_key(out, "subject");
  json::append_string(out, mail.subject);
  append_key(out, "text");
  json::append_string(out, mail.text);
  append_key(out, "html");
  json::append_optional_string(out, mail.html);
  append_key(out, "attachments");
  out += '[';
  for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
    const OutgoingAttachment& attachment = mail.attachments[i];
    if (i) out += ',';
    out += "{\"name\":";
    json::append_string(out, attachment.name);
    out += ",\"mime_type\":";
    json::append_string(out, attachment.mime_type);
    out += ",\"path\":";
    json::append_string(out, attachment.path);
    out += '}';
  }
  out += ']';
  append_key(out, "in_reply_to");
  json::append_string_list(out, mail.in_reply_to);
  append_key(out, "references");
  json::append_string_list(out, mail.references);
  append_key(out, "drafts");
  json::append_string(out, mail.drafts);
  append_key(out, "sent");
  json::append_string(out, mail.sent);
}

// ---- reading ----

struct ReadError {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw ReadError{std::move(text)}; }

// Values are shown as they are: a number in its shortest form, a text unescaped.
std::string describe(const Node& node) {
  return core::json::describe(
      node, [](double v) { return fmt::format("{}", v); },
      [](std::string_view v) { return fmt::format("\"{}\"", v); });
}

[[noreturn]] void wrong_type(const Node& node, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// The object's member `key`: null when missing and optional; refused when repeated, or
// missing and required.
const Node* field(const Node& object, std::string_view key, bool required = true) {
  json::Lookup found = json::find(object, key);
  if (found.repeated) fail(fmt::format("duplicate field `{}`", key));
  if (!found.value && required) fail(fmt::format("missing field `{}`", key));
  return found.value;
}

const Node& object_of(const Node& node, std::string_view what) {
  if (!node.object()) wrong_type(node, what);
  return node;
}

std::string text_of(const Node& node) {
  if (!node.string()) wrong_type(node, "a string");
  return *node.string();
}

std::int64_t integer_of(const Node& node) {
  if (const auto* signed_value = std::get_if<std::int64_t>(&node.value)) return *signed_value;
  const auto* unsigned_value = std::get_if<std::uint64_t>(&node.value);
  if (!unsigned_value ||
      *unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    wrong_type(node, "a signed 64-bit integer");
  }
  return static_cast<std::int64_t>(*unsigned_value);
}

bool flag_of(const Node& node) {
  if (!node.boolean()) wrong_type(node, "a boolean");
  return *node.boolean();
}

template <class F>
auto list_of(const Node& node, F&& read_item) {
  const Node::Array* array = node.array();
  if (!array) wrong_type(node, "a sequence");
  std::vector<decltype(read_item(node))> items;
  items.reserve(array->size());
  for (const Node& item : *array) items.push_back(read_item(item));
  return items;
}

std::vector<std::string> texts_of(const Node& node) { return list_of(node, text_of); }

// A member that may be missing or null.
std::optional<std::string> nullable_text(const Node& object, std::string_view key) {
  const Node* value = field(object, key, false);
  if (!value || value->is_null()) return std::nullopt;
  return text_of(*value);
}

Person person_of(const Node& node) {
  const Node& object = object_of(node, "struct Person");
  Person person;
  person.name = nullable_text(object, "name");
  person.email = text_of(*field(object, "email"));
  return person;
}

std::vector<Person> people_of(const Node& node) { return list_of(node, person_of); }

OutgoingAttachment attachment_of(const Node& node) {
  const Node& object = object_of(node, "struct OutgoingAttachment");
  return {text_of(*field(object, "name")), text_of(*field(object, "mime_type")),
          text_of(*field(object, "path"))};
}

OutgoingMail mail_of(const Node& object) {
  OutgoingMail mail;
  mail.message_id = text_of(*field(object, "message_id"));
  mail.from = person_of(*field(object, "from"));
  mail.to = people_of(*field(object, "to"));
  mail.cc = people_of(*field(object, "cc"));
  if (const Node* bcc = field(object, "bcc", false)) mail.bcc = people_of(*bcc);
  mail.subject = text_of(*field(object, "subject"));
  mail.text = text_of(*field(object, "text"));
  mail.html = nullable_text(object, "html");
  if (const Node* attachments = field(object, "attachments", false))
    mail.attachments = list_of(*attachments, attachment_of);
  mail.in_reply_to = texts_of(*field(object, "in_reply_to"));
  mail.references = texts_of(*field(object, "references"));
  mail.drafts = text_of(*field(object, "drafts"));
  mail.sent = text_of(*field(object, "sent"));
  return mail;
}

MailOp op_of(const Node& root) {
  const Node& object = object_of(root, "internally tagged enum MailOp");
  const Node& kind = *field(object, "kind");
  if (!kind.string()) wrong_type(kind, "variant identifier");
  const std::string& tag = *kind.string();
  if (tag == "set-read")
    return SetRead{texts_of(*field(object, "messages")), flag_of(*field(object, "read"))};
  if (tag == "set-flagged")
    return SetFlagged{texts_of(*field(object, "messages")), flag_of(*field(object, "flagged"))};
  if (tag == "move")
    return Move{texts_of(*field(object, "messages")), texts_of(*field(object, "remove")),
                texts_of(*field(object, "add"))};
  if (tag == "send") {
    Send send{mail_of(object)};
    if (const Node* at = field(object, "uncertain_try_at", false); at && !at->is_null()) {
      send.uncertain_try_at = integer_of(*at);
    }
    return send;
  }
  fail(fmt::format(
      "unknown variant `{}`, expected one of `set-read`, `set-flagged`, `move`, `send`", tag));
}

}  // namespace

std::string_view mail_op_kind(const MailOp& op) {
  struct Kind {
    std::string_view operator()(const SetRead&) const { return "set-read"; }
    std::string_view operator()(const SetFlagged&) const { return "set-flagged"; }
    std::string_view operator()(const Move&) const { return "move"; }
    std::string_view operator()(const Send&) const { return "send"; }
  };
  return std::visit(Kind{}, op);
}

const std::vector<std::string>* mail_op_messages(const MailOp& op) {
  if (const auto* read = std::get_if<SetRead>(&op)) return &read->messages;
  if (const auto* flagged = std::get_if<SetFlagged>(&op)) return &flagged->messages;
  if (const auto* move = std::get_if<Move>(&op)) return &move->messages;
  return nullptr;
}

bool follow_renames(MailOp& op, std::span<const std::pair<std::string, std::string>> renames) {
  std::vector<std::string>* messages = std::visit(
      [](auto& variant) -> std::vector<std::string>* {
        if constexpr (requires { variant.messages; }) {
          return &variant.messages;
        } else {
          return nullptr;
        }
      },
      op);
  if (!messages) return false;
  bool renamed = false;
  for (const auto& [old_id, new_id] : renames) {
    for (std::string& message : *messages) {
      if (message != old_id) continue;
      message = new_id;
      renamed = true;
    }
  }
  return renamed;
}

std::string write_mail_op_json(const MailOp& op) {
  std::string out = "{\"kind\":";
  json::append_string(out, mail_op_kind(op));
  if (const auto* read = std::get_if<SetRead>(&op)) {
    append_key(out, "messages");
    json::append_string_list(out, read->messages);
    append_key(out, "read");
    out += read->read ? "true" : "false";
  } else if (const auto* flagged = std::get_if<SetFlagged>(&op)) {
    append_key(out, "messages");
    json::append_string_list(out, flagged->messages);
    append_key(out, "flagged");
    out += flagged->flagged ? "true" : "false";
  } else if (const auto* move = std::get_if<Move>(&op)) {
    append_key(out, "messages");
    json::append_string_list(out, move->messages);
    append_key(out, "remove");
    json::append_string_list(out, move->remove);
    append_key(out, "add");
    json::append_string_list(out, move->add);
  } else {
    const Send& send = std::get<Send>(op);
    append_mail(out, send.mail);
    if (send.uncertain_try_at) {
      append_key(out, "uncertain_try_at");
      out += std::to_string(*send.uncertain_try_at);
    }
  }
  out += '}';
  return out;
}

std::expected<MailOp, std::string> read_mail_op_json(std::string_view text) {
  std::string error;
  auto root = json::parse(text, &error);
  if (!root) return std::unexpected(error);
  try {
    return op_of(*root);
  } catch (const ReadError& problem) {
    return std::unexpected(problem.text);
  }
}

}  // namespace envelark::store

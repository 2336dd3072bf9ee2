// Writing and strictly reading the operation payload JSON.
#include "mail-store/ops.h"

#include <limits>

#include <fmt/format.h>

#include "mail-core/json_writer.h"
#include "mail-store/json.h"

namespace envelark::store {

// Turns a queued operation into one compact JSON object and back. Writing picks the fields by the
// variant's type and appends them through a single writer. Reading parses the text into a tree,
// lets "kind" choose the variant and converts each field with small checked readers. The first
// reader that meets a problem throws, and the public read function turns that into its error
// value. Field names and kind tags are spelled out separately on both sides, so a change to one
// needs the same change to the other.
void write_person_json(core::json::Writer& out, const Person& person) {
  out.begin_object().optional_string("name", person.name).string("email", person.email);
  out.end_object();
}

// An empty span writes an empty array, never null, which the reader needs: it refuses null for a
// list of people.
void write_people_json(core::json::Writer& out, std::span<const Person> people) {
  out.array(people, write_person_json);
}

namespace {

using json::Node;

// ---- writing ----

void write_mail(core::json::Writer& out, const OutgoingMail& mail) {
  // The caller has already opened the object and will close it, which is how the mail's fields end
  // up beside "kind" instead of in a nested object.
  out.string("message_id", mail.message_id);
  write_person_json(out.key("from"), mail.from);
  write_people_json(out.key("to"), mail.to);
  write_people_json(out.key("cc"), mail.cc);
  write_people_json(out.key("bcc"), mail.bcc);
  out.string("subject", mail.subject).string("text", mail.text);
  out.optional_string("html", mail.html);
  out.array("attachments", mail.attachments,
            [](core::json::Writer& out, const OutgoingAttachment& attachment) {
              out.begin_object()
                  .string("name", attachment.name)
                  .string("mime_type", attachment.mime_type)
                  .string("path", attachment.path)
                  .end_object();
            });
  out.string_list("in_reply_to", mail.in_reply_to).string_list("references", mail.references);
  out.string("drafts", mail.drafts).string("sent", mail.sent);
}

// ---- reading ----

struct ReadError {
  // Carries the error text from any depth of the reading up to read_mail_op_json, which catches
  // it; it must not leave this file.
  std::string text;
};

// Being noreturn, it lets callers use a value right after their check, without another branch.
[[noreturn]] void fail(std::string text) { throw ReadError{std::move(text)}; }

// Values are shown as they are: a number in its shortest form, a text unescaped.
std::string describe(const Node& node) {
  // For example, 1e2 is shown as `100`, and the text a"b as "a"b" with its inner quote unescaped.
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
  // A repeat is refused even for an optional field and even when both values are equal. Keys
  // nobody asks for are never looked up, so unknown ones pass. A required lookup never returns
  // null, so callers dereference it directly; with `required` false they must test it first.
  json::Lookup found = json::find(object, key);
  if (found.repeated) fail(fmt::format("duplicate field `{}`", key));
  if (!found.value && required) fail(fmt::format("missing field `{}`", key));
  return found.value;
}

// Returns the same node, not a copy, so the result lives only as long as the parsed tree. `what`
// serves only the error text.
const Node& object_of(const Node& node, std::string_view what) {
  if (!node.object()) wrong_type(node, what);
  return node;
}

std::string text_of(const Node& node) {
  if (!node.string()) wrong_type(node, "a string");
  return *node.string();
}

// A parsed integer can be held as signed or unsigned, so both are accepted. The range is checked
// before the cast: 9223372036854775807 passes, while 18446744073709551615 is refused instead of
// turning into -1. A floating-point number matches neither alternative and is refused.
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

// The item type follows from what `read_item` returns. Order and duplicates are kept, and one bad
// item fails the whole list, since its reader throws.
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
  // Missing and null both mean absent, but any other value must be a text: "html":5 is an error.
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
  // Braced initialisers are evaluated from left to right, so when several fields are wrong the
  // first one in this order is reported.
  return {text_of(*field(object, "name")), text_of(*field(object, "mime_type")),
          text_of(*field(object, "path"))};
}

// Expects a node already known to be an object. The order of the statements decides which problem
// is reported: a send holding only "message_id" fails with "missing field `from`".
OutgoingMail mail_of(const Node& object) {
  OutgoingMail mail;
  mail.message_id = text_of(*field(object, "message_id"));
  mail.from = person_of(*field(object, "from"));
  mail.to = people_of(*field(object, "to"));
  mail.cc = people_of(*field(object, "cc"));
  // Left out, the list stays empty; an explicit null still reaches people_of and is refused.
  // Attachments below work the same way.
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
  // Looked up first because it decides which other fields are needed; its place in the object does
  // not matter.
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
    // The whole object is passed on, since the mail's fields sit beside "kind".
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

// The texts must equal the tags op_of compares with. A new variant without an overload here does
// not compile.
std::string_view mail_op_kind(const MailOp& op) {
  struct Kind {
    std::string_view operator()(const SetRead&) const { return "set-read"; }
    std::string_view operator()(const SetFlagged&) const { return "set-flagged"; }
    std::string_view operator()(const Move&) const { return "move"; }
    std::string_view operator()(const Send&) const { return "send"; }
  };
  return std::visit(Kind{}, op);
}

// The pointer leads into `op` and holds only while `op` lives and keeps its current variant.
const std::vector<std::string>* mail_op_messages(const MailOp& op) {
  if (const auto* read = std::get_if<SetRead>(&op)) return &read->messages;
  if (const auto* flagged = std::get_if<SetFlagged>(&op)) return &flagged->messages;
  if (const auto* move = std::get_if<Move>(&op)) return &move->messages;
  return nullptr;
}

bool follow_renames(MailOp& op, std::span<const std::pair<std::string, std::string>> renames) {
  // Picks the list of any variant that has a `messages` member, so a new one is covered without a
  // change. The stated return type is needed because std::visit wants the same type from each
  // variant.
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
  // With (a, b) then (b, c), a message "a" ends as "c"; with the pairs the other way round it
  // would stop at "b". Two messages may end up with the same id; both stay in the list.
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
  std::string text;
  core::json::Writer out(text);
  out.begin_object().string("kind", mail_op_kind(op));
  if (const auto* read = std::get_if<SetRead>(&op)) {
    out.string_list("messages", read->messages).boolean("read", read->read);
  } else if (const auto* flagged = std::get_if<SetFlagged>(&op)) {
    out.string_list("messages", flagged->messages).boolean("flagged", flagged->flagged);
  } else if (const auto* move = std::get_if<Move>(&op)) {
    out.string_list("messages", move->messages);
    out.string_list("remove", move->remove).string_list("add", move->add);
  } else {
    // The three other variants are ruled out above, so std::get cannot throw here.
    const Send& send = std::get<Send>(op);
    write_mail(out, send.mail);
    out.optional_i64("uncertain_try_at", send.uncertain_try_at, core::json::Absent::omit);
  }
  out.end_object();
  return text;
}

std::expected<MailOp, std::string> read_mail_op_json(std::string_view text) {
  std::string error;
  auto root = json::parse(text, &error);
  if (!root) return std::unexpected(error);
  // Only ReadError becomes an error value; other exceptions, such as running out of memory, pass
  // through to the caller.
  try {
    return op_of(*root);
  } catch (const ReadError& problem) {
    return std::unexpected(problem.text);
  }
}

}  // namespace envelark::store

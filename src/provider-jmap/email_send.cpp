// The requests of a send and the reading of their replies.
#include "provider-jmap/email_send.h"

#include <algorithm>

#include "mail-core/unicode.h"
#include "provider-jmap/json_read.h"

namespace envelark::jmap {

namespace {

using core::json::Value;

constexpr std::size_t kMaxDepth = 64;

sync::SyncError unconfirmed(std::string_view what) {
  return sync::SyncError::other(std::string("the server didn't confirm ") + std::string(what));
}

std::optional<std::vector<std::string>> id_list(const Value* arguments) {
  const Value::Array* ids = arguments ? array_member(*arguments, "ids") : nullptr;
  if (!ids) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& id : *ids) {
    if (!id.string()) return std::nullopt;
    out.push_back(*id.string());
  }
  return out;
}

// A set error's reason for the user's notice.
std::string set_error_reason(const Value& error) {
  if (const std::string* description = text_member(error, "description")) return *description;
  if (const std::string* type = text_member(error, "type")) return *type;
  return "refused";
}

// The set error filed under `key` in the arguments' "notCreated", when there is one.
const Value* not_created(const Value& arguments, std::string_view key) {
  const Value* failed = member(arguments, "notCreated");
  return failed ? member(*failed, key) : nullptr;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_token_char);
}

void append_address(std::string& out, const store::Person& person) {
  out += "{\"name\":";
  core::json::append_optional_string(out, person.name);
  out += ",\"email\":";
  core::json::append_string(out, person.email);
  out += '}';
}

// "[", each item written by `each`, separated by ",", "]".
template <class Items, class Each>
void append_array(std::string& out, const Items& items, Each&& each) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    each(item);
  }
  out += ']';
}

void append_addresses(std::string& out, std::span<const store::Person> people) {
  append_array(out, people, [&](const store::Person& person) { append_address(out, person); });
}

void append_list_or_null(std::string& out, std::span<const std::string> texts) {
  if (texts.empty()) {
    out += "null";
  } else {
    core::json::append_string_list(out, texts);
  }
}

void append_header_filter(std::string& out, std::string_view message_id) {
  out += "\"header\":[\"Message-ID\",";
  core::json::append_string(out, "<" + std::string(message_id) + ">");
  out += ']';
}

// Every recipient once (ASCII case ignored), To, then Cc, then Bcc.
std::vector<std::string> envelope_recipients(const store::OutgoingMail& mail) {
  std::vector<std::string> out;
  for (const auto* list : {&mail.to, &mail.cc, &mail.bcc}) {
    for (const store::Person& person : *list) {
      const std::string lowered = core::ascii_lower(person.email);
      const bool seen = std::ranges::any_of(
          out, [&](const std::string& known) { return core::ascii_lower(known) == lowered; });
      if (!seen) out.push_back(person.email);
    }
  }
  return out;
}

}  // namespace

std::string earlier_send_calls(std::string_view account_id, std::string_view message_id) {
  std::string out = "[[\"Email/query\",{\"accountId\":";
  core::json::append_string(out, account_id);
  out += ",\"filter\":{";
  append_header_filter(out, message_id);
  out += ",\"notKeyword\":\"$draft\"},\"limit\":1},\"0\"],[\"Email/query\",{\"accountId\":";
  core::json::append_string(out, account_id);
  out += ",\"filter\":{";
  append_header_filter(out, message_id);
  out += ",\"hasKeyword\":\"$draft\"},\"limit\":";
  out += std::to_string(kLeftoverDraftsLimit);
  out += "},\"1\"]]";
  return out;
}

std::expected<EarlierSend, sync::SyncError> read_earlier_send(std::span<const Value> responses) {
  const auto sent = id_list(method_arguments(responses, 0, "Email/query"));
  auto drafts = id_list(method_arguments(responses, 1, "Email/query"));
  if (!sent || !drafts) return std::unexpected(unconfirmed("what an earlier try left"));
  return EarlierSend{!sent->empty(), std::move(*drafts)};
}

std::string identity_get_arguments(std::string_view account_id) {
  std::string out = "{\"accountId\":";
  core::json::append_string(out, account_id);
  out += '}';
  return out;
}

std::expected<Value::Array, sync::SyncError> read_identity_list(std::span<const Value> responses) {
  const Value* arguments = method_arguments(responses, 0, "Identity/get");
  const Value::Array* list = arguments ? array_member(*arguments, "list") : nullptr;
  if (!list) return std::unexpected(unconfirmed("which addresses this account sends from"));
  return *list;
}

const Value* match_identity(const Value::Array& identities, std::string_view from_email) {
  const std::size_t at = from_email.rfind('@');
  const std::string wildcard =
      "*@" + std::string(at == std::string_view::npos ? from_email : from_email.substr(at + 1));
  for (const std::string_view wanted : {from_email, std::string_view(wildcard)}) {
    for (const Value& identity : identities) {
      const std::string* email = text_member(identity, "email");
      if (email && *email == wanted) return &identity;
    }
  }
  return nullptr;
}

bool is_sending_masked_address(std::span<const MaskedAddress> masked, std::string_view from_email) {
  const std::string wanted = core::ascii_lower(from_email);
  for (const MaskedAddress& address : masked) {
    if (address.email.size() != from_email.size() || core::ascii_lower(address.email) != wanted)
      continue;
    if (address.state == MaskedState::Pending || address.state == MaskedState::Enabled) return true;
  }
  return false;
}

std::optional<std::string> identity_id(const Value* identity) {
  const std::string* id = identity ? text_member(*identity, "id") : nullptr;
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

sync::SyncError cannot_send_from(std::string_view from_email) {
  return sync::SyncError::refused(std::string(from_email) + " can't send from this account");
}

std::string upload_content_type(std::string_view mime_type) {
  std::string_view media = mime_type.substr(0, mime_type.find(';'));
  media = core::trim_white_space(media);
  const std::size_t slash = media.find('/');
  if (slash != std::string_view::npos && is_token(media.substr(0, slash)) &&
      is_token(media.substr(slash + 1)))
    return core::ascii_lower(media);
  return "application/octet-stream";
}

std::expected<std::string, sync::SyncError> read_upload_answer(std::string_view body) {
  auto parsed = core::json::parse(body, kMaxDepth);
  if (!parsed) {
    return std::unexpected(sync::SyncError::other(parsed.error().message.empty()
                                                      ? "the upload's answer is not JSON"
                                                      : parsed.error().message));
  }
  // An empty id names no blob: the message made with it would be refused for good.
  const std::string* blob = text_member(*parsed, "blobId");
  if (!blob || blob->empty())
    return std::unexpected(sync::SyncError::other("the server didn't say where the file went"));
  return *blob;
}

std::string create_and_submit_calls(std::string_view account_id, const store::OutgoingMail& mail,
                                    std::string_view identity_id,
                                    std::span<const UploadedPart> uploads,
                                    std::span<const std::string> leftover_drafts) {
  std::string out = "[[\"Email/set\",{\"accountId\":";
  core::json::append_string(out, account_id);
  out += ",\"create\":{\"draft\":{\"mailboxIds\":{";
  core::json::append_string(out, mail.drafts);
  out += ":true},\"keywords\":{\"$draft\":true,\"$seen\":true},\"messageId\":[";
  core::json::append_string(out, mail.message_id);
  out += "],\"from\":[";
  append_address(out, mail.from);
  out += "],\"to\":";
  append_addresses(out, mail.to);
  out += ",\"cc\":";
  append_addresses(out, mail.cc);
  out += ",\"subject\":";
  core::json::append_string(out, mail.subject);
  out += ",\"inReplyTo\":";
  append_list_or_null(out, mail.in_reply_to);
  out += ",\"references\":";
  append_list_or_null(out, mail.references);
  out += ",\"bodyValues\":{\"body\":{\"value\":";
  core::json::append_string(out, mail.text);
  out += '}';
  if (mail.html) {
    out += ",\"html\":{\"value\":";
    core::json::append_string(out, *mail.html);
    out += '}';
  }
  out += "},\"textBody\":[{\"partId\":\"body\",\"type\":\"text/plain\"}]";
  if (mail.html) out += ",\"htmlBody\":[{\"partId\":\"html\",\"type\":\"text/html\"}]";
  out += ",\"attachments\":";
  append_array(out, uploads, [&](const UploadedPart& part) {
    out += "{\"blobId\":";
    core::json::append_string(out, part.blob_id);
    out += ",\"type\":";
    core::json::append_string(out, part.mime_type);
    out += ",\"name\":";
    core::json::append_string(out, part.name);
    out += ",\"disposition\":\"attachment\"}";
  });
  out += "}}";
  if (!leftover_drafts.empty()) {
    out += ",\"destroy\":";
    core::json::append_string_list(out, leftover_drafts);
  }
  out += "},\"0\"],[\"EmailSubmission/set\",{\"accountId\":";
  core::json::append_string(out, account_id);
  out += ",\"create\":{\"send\":{\"identityId\":";
  core::json::append_string(out, identity_id);
  out += ",\"emailId\":\"#draft\"";
  if (!mail.bcc.empty()) {
    out += ",\"envelope\":{\"mailFrom\":{\"email\":";
    core::json::append_string(out, mail.from.email);
    out += ",\"parameters\":null},\"rcptTo\":";
    append_array(out, envelope_recipients(mail), [&](const std::string& recipient) {
      out += "{\"email\":";
      core::json::append_string(out, recipient);
      out += ",\"parameters\":null}";
    });
    out += '}';
  }
  out += "}},\"onSuccessUpdateEmail\":{\"#send\":{";
  core::json::append_string(out, "mailboxIds/" + mail.drafts);
  out += ":null,";
  core::json::append_string(out, "mailboxIds/" + mail.sent);
  out += ":true,\"keywords/$draft\":null}}},\"1\"]]";
  return out;
}

sync::SyncResult<void> read_submit_reply(std::span<const Value> responses) {
  const Value* created_email = method_arguments(responses, 0, "Email/set");
  if (created_email) {
    if (const Value* error = not_created(*created_email, "draft"))
      return std::unexpected(sync::SyncError::refused(set_error_reason(*error)));
  }
  const Value* submitted = method_arguments(responses, 1, "EmailSubmission/set");
  if (submitted) {
    if (const Value* error = not_created(*submitted, "send"))
      return std::unexpected(sync::SyncError::refused(set_error_reason(*error)));
  }
  const auto created = [](const Value* arguments, std::string_view key) {
    const Value* made = arguments ? member(*arguments, "created") : nullptr;
    const Value* entry = made ? member(*made, key) : nullptr;
    return entry && entry->object();
  };
  if (!created(created_email, "draft") || !created(submitted, "send"))
    return std::unexpected(unconfirmed("that the message was sent"));
  return {};
}

}  // namespace envelark::jmap

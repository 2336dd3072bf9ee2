// Turning a refused send back into a local draft, and telling the user.
#include "mail-sync/failed_send.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "mail-core/json.h"
#include "mail-store/drafts.h"
#include "mail-store/queue.h"
#include "mail-sync/status.h"

namespace envelark::sync {

namespace {

namespace json = core::json;

// The compose window's address object: "email" before "name", as its keys sort.
void append_address(std::string& out, const store::Person& person) {
  out += "{\"email\":";
  json::append_string(out, person.email);
  out += ",\"name\":";
  json::append_optional_string(out, person.name);
  out += '}';
}

void append_addresses(std::string& out, const std::vector<store::Person>& people) {
  out += '[';
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (i) out += ',';
    append_address(out, people[i]);
  }
  out += ']';
}

// The staged file's id in the outbox folder is its file name; a path ending in a folder names no
// file.
std::string staged_id(const std::string& path) {
  const std::filesystem::path name = std::filesystem::path(path).filename();
  if (name == "." || name == "..") return {};
  return name.string();
}

// The size now, so that the compose window shows what sending again would attach.
std::uintmax_t staged_size(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

void append_attachments(std::string& out, const std::vector<store::OutgoingAttachment>& files) {
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    const store::OutgoingAttachment& file = files[i];
    if (i) out += ',';
    // Invalid UTF-8 in the file name becomes U+FFFD in the JSON string.
    out += "{\"id\":";
    json::append_string(out, staged_id(file.path));
    out += ",\"mimeType\":";
    json::append_string(out, file.mime_type);
    out += ",\"name\":";
    json::append_string(out, file.name);
    out += fmt::format(",\"size\":{}}}", staged_size(file.path));
  }
  out += ']';
}

// As the composer lists them: the display name where there is one, even an empty one.
std::string recipients_text(const store::OutgoingMail& mail) {
  std::string out;
  bool first = true;
  for (const auto* list : {&mail.to, &mail.cc, &mail.bcc}) {
    for (const store::Person& person : *list) {
      if (!first) out += ", ";
      first = false;
      out += person.name ? *person.name : person.email;
    }
  }
  return out;
}

}  // namespace

ReturnedDraft returned_draft(std::int64_t account_id, const store::OutgoingMail& mail) {
  // The keys in byte order of their names, as the compose window's drafts are written.
  std::string payload = fmt::format("{{\"accountId\":{},\"attachments\":", account_id);
  append_attachments(payload, mail.attachments);
  payload += ",\"bcc\":";
  append_addresses(payload, mail.bcc);
  payload += ",\"cc\":";
  append_addresses(payload, mail.cc);
  payload += ",\"html\":";
  json::append_optional_string(payload, mail.html);
  payload += ",\"subject\":";
  json::append_string(payload, mail.subject);
  payload += ",\"text\":";
  json::append_string(payload, mail.text);
  payload += ",\"to\":";
  append_addresses(payload, mail.to);
  payload += '}';
  return {mail.subject, recipients_text(mail), std::move(payload)};
}

void keep_refused_send(store::Connection& writer, std::int64_t account_id, std::int64_t op_id,
                       const store::OutgoingMail& mail) {
  const ReturnedDraft draft = returned_draft(account_id, mail);
  // One transaction: deleting the send first and writing the draft after would lose the message
  // when the draft can't be written.
  store::with_transaction(writer, [&] {
    store::upsert_draft_row(writer, std::nullopt, account_id, draft.subject, draft.recipients,
                            draft.payload, static_cast<std::int64_t>(now_unix_seconds()));
    store::delete_op(writer, op_id);
  });
}

std::string refused_send_notice(std::string_view subject, std::string_view reason) {
  return fmt::format("\"{}\" wasn't sent, and is back in Drafts. The server said: {}", subject,
                     reason);
}

void tell_refused_send(SyncHost& host, std::int64_t account_id, std::string_view subject,
                       std::string_view reason) {
  emit_mail_notice(host, refused_send_notice(subject, reason));
  emit_account_event(host, "mail-changed", account_id);
}

}  // namespace envelark::sync

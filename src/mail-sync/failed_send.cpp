// Turning a refused send back into a local draft, and telling the user.
#include "mail-sync/failed_send.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "mail-core/json_writer.h"
#include "mail-store/drafts.h"
#include "mail-store/queue.h"
#include "mail-sync/status.h"

namespace envelark::sync {

namespace {

namespace json = core::json;

// The compose window's address object: "email" before "name", as its keys sort.
void write_addresses(json::Writer& out, std::string_view key,
                     const std::vector<store::Person>& people) {
  out.array(key, people, [](json::Writer& out, const store::Person& person) {
    out.begin_object().string("email", person.email).optional_string("name", person.name);
    out.end_object();
  });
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

void write_attachments(json::Writer& out, const std::vector<store::OutgoingAttachment>& files) {
  out.array("attachments", files, [](json::Writer& out, const store::OutgoingAttachment& file) {
    // Invalid UTF-8 in the file name becomes U+FFFD in the JSON string.
    out.begin_object()
        .string("id", staged_id(file.path))
        .string("mimeType", file.mime_type)
        .string("name", file.name)
        .u64("size", staged_size(file.path))
        .end_object();
  });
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
  std::string payload;
  json::Writer out(payload);
  out.begin_object().i64("accountId", account_id);
  write_attachments(out, mail.attachments);
  write_addresses(out, "bcc", mail.bcc);
  write_addresses(out, "cc", mail.cc);
  out.optional_string("html", mail.html).string("subject", mail.subject).string("text", mail.text);
  write_addresses(out, "to", mail.to);
  out.end_object();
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

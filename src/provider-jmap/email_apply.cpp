// Read, flag and move updates, and sending.
#include "provider-jmap/email_apply.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <utility>
#include <variant>

#include "provider-jmap/email_send.h"
#include "provider-jmap/email_updates.h"
#include "provider-jmap/masked_calls.h"

namespace envelark::jmap {

namespace {

// Carries queued mail operations to the server as JMAP requests and turns the replies into success
// or a SyncError. apply_jmap_op sends a Send down its own path and makes any other operation one
// patch over its messages. A send is a chain whose steps feed the last request: the search for an
// earlier try, the identity, the uploads, then creation and submission; the first failure ends it.
// The provider is held by reference across every suspension, so it must outlive these coroutines.
std::vector<std::string> mail_using() {
  return {std::string(kCoreCapability), std::string(kMailCapability)};
}

// JMAP wants each request to name the capabilities it uses; mail stays in the list because the
// sending request also creates the message.
std::vector<std::string> submission_using() {
  return {std::string(kCoreCapability), std::string(kMailCapability),
          std::string(kSubmissionCapability)};
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  // Binary mode keeps line endings as they are on disk. An empty file gives an empty string, which
  // is a success.
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return bytes;
}

// The identity to submit with: the From address's own or its domain's, else the account's first
// when the From is one of its masked addresses that may send.
asio::awaitable<provider::SyncResult<std::string>> choose_identity(JmapProvider& provider,
                                                                   const store::Person& from) {
  auto asking = jmap_call(provider, submission_using(),
                          one_call("Identity/get", identity_get_arguments(provider.account_id)));
  auto replied = co_await std::move(asking);
  if (!replied) co_return std::unexpected(std::move(replied.error()));
  auto identities = read_identity_list(*replied);
  if (!identities) co_return std::unexpected(std::move(identities.error()));
  // Points into identities, which therefore has to stay alive until the id has been read below.
  const core::json::Value* chosen = match_identity(*identities, from.email);
  // The masked addresses are fetched only when no identity matches, so an ordinary From costs a
  // single request.
  if (!chosen && has_masked_capability(provider)) {
    auto fetching = fetch_masked_addresses(provider);
    auto masked = co_await std::move(fetching);
    if (!masked) co_return std::unexpected(std::move(masked.error()));
    if (is_sending_masked_address(*masked, from.email) && !identities->empty())
      chosen = &identities->front();
  }
  std::optional<std::string> id = identity_id(chosen);
  // Reached when nothing matched, or when there was no identity to stand in for a masked address.
  if (!id) co_return std::unexpected(cannot_send_from(from.email));
  co_return std::move(*id);
}

asio::awaitable<provider::SyncResult<UploadedPart>> upload_attachment(
    JmapProvider& provider, const store::OutgoingAttachment& attachment) {
  auto bytes = read_whole_file(attachment.path);
  if (!bytes) {
    // Refused makes the caller give the operation up, rather than try again with a file that can't
    // be read.
    co_return std::unexpected(provider::SyncError::ours(
        FailureCode::Refused, attachment.name + " can't be read: " + bytes.error()));
  }
  std::string type = upload_content_type(attachment.mime_type);
  auto uploading = provider.client->post_upload(type, std::move(*bytes));
  auto answer = co_await std::move(uploading);
  if (!answer) co_return std::unexpected(provider::SyncError(answer.error()));
  // Has to come before the range check below, which would report a 401 as a plain HTTP failure and
  // not as a need to sign in.
  if (answer->status == 401) co_return std::unexpected(provider::SyncError::needs_sign_in());
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(provider::SyncError(net::http_status_failure(
        answer->status, {},
        "uploading " + attachment.name + " failed: " + status_text(answer->status))));
  }
  auto blob = read_upload_answer(answer->body);
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  // The part keeps the very type the upload was sent with, not the attachment's own mime_type.
  co_return UploadedPart{std::move(*blob), std::move(type), attachment.name};
}

}  // namespace

asio::awaitable<provider::SyncResult<void>> update_jmap_emails(JmapProvider& provider,
                                                               std::vector<std::string> ids,
                                                               std::string patch) {
  auto calling =
      jmap_call(provider, mail_using(),
                one_call("Email/set", email_update_arguments(provider.account_id, ids, patch)));
  auto replied = co_await std::move(calling);
  if (!replied) co_return std::unexpected(std::move(replied.error()));
  // A call that got through may still hold a refusal, so the outcome comes from the reply's
  // content.
  co_return read_update_reply(*replied);
}

asio::awaitable<provider::SyncResult<void>> send_via_jmap(JmapProvider& provider,
                                                          store::OutgoingMail mail) {
  // Looking by Message-ID comes first: if an earlier try went out but its answer was lost,
  // submitting again would deliver the mail twice.
  auto looking =
      jmap_call(provider, mail_using(), earlier_send_calls(provider.account_id, mail.message_id));
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  auto earlier = read_earlier_send(*looked);
  if (!earlier) co_return std::unexpected(std::move(earlier.error()));
  if (earlier->sent) co_return provider::SyncResult<void>{};

  // Settled before the uploads, so a From that can't be used doesn't cost any attachment
  // transfers.
  auto choosing = choose_identity(provider, mail.from);
  auto identity = co_await std::move(choosing);
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  std::vector<UploadedPart> uploads;
  for (const store::OutgoingAttachment& attachment : mail.attachments) {
    auto uploading = upload_attachment(provider, attachment);
    auto uploaded = co_await std::move(uploading);
    // Nothing has been created on the server as a message yet, so stopping here leaves no new
    // draft behind. Parts already uploaded are not taken back.
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    uploads.push_back(std::move(*uploaded));
  }

  // The leftover drafts found by the first lookup go into this same request as the new message and
  // its submission.
  auto submitting = jmap_call(provider, submission_using(),
                              create_and_submit_calls(provider.account_id, mail, *identity, uploads,
                                                      earlier->leftover_drafts));
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  co_return read_submit_reply(*submitted);
}

asio::awaitable<provider::SyncResult<void>> apply_jmap_op(JmapProvider& provider,
                                                          store::MailOp op) {
  if (auto* send = std::get_if<store::Send>(&op)) {
    auto sending = send_via_jmap(provider, std::move(send->mail));
    co_return co_await std::move(sending);
  }
  // A Send has already returned, and the remaining operations are expected to name their messages.
  // The ids are held apart from op because email_patch still reads it.
  std::vector<std::string> ids = *store::mail_op_messages(op);
  auto updating = update_jmap_emails(provider, std::move(ids), email_patch(op));
  co_return co_await std::move(updating);
}

}  // namespace envelark::jmap

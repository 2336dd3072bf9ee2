// What a queued send asks of the server, as pure functions: the look for an earlier try's copy,
// the choice of the sending identity, the upload's content type and answer, and the one request
// that creates the message in Drafts and submits it, with the reading of its reply.
//
// Blind-copy recipients never appear in the created message: the server relays the stored
// message as it stands, so they are named only in the submission's envelope.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/json.h"
#include "mail-provider/sync_error.h"
#include "mail-store/ops.h"
#include "provider-jmap/masked.h"
#include "provider-jmap/method_args.h"

namespace envelark::jmap {

// The most leftover drafts of earlier tries that one send clears away.
inline constexpr std::size_t kLeftoverDraftsLimit = 20;

// What an earlier try left on the server: whether a sent copy (the Message-ID, no "$draft") is
// there, and the ids of drafts that a try created but never submitted.
struct EarlierSend {
  bool sent = false;
  std::vector<std::string> leftover_drafts;
  friend bool operator==(const EarlierSend&, const EarlierSend&) = default;
};

// Two Email/query calls ("0": the sent copy, "1": the leftover drafts), as a JSON array text.
std::string earlier_send_calls(std::string_view account_id, std::string_view message_id);
// A reply without both answers, or with "ids" that are not a list, is a failure: taking it for
// "nothing there" could send twice, and for "sent" could drop the mail.
std::expected<EarlierSend, provider::SyncError> read_earlier_send(
    std::span<const core::json::Value> responses);

// The Identity/get arguments.
GetArgs identity_get_arguments(std::string_view account_id);
// The identities of the reply's "list"; a reply without one is a failure.
std::expected<core::json::Value::Array, provider::SyncError> read_identity_list(
    std::span<const core::json::Value> responses);

// The identity whose "email" is the From address exactly, else the one that is "*@" and its
// domain; none when neither is listed.
const core::json::Value* match_identity(const core::json::Value::Array& identities,
                                        std::string_view from_email);
// Whether the From address is one of the account's masked addresses that may send (pending or
// enabled), ASCII case ignored.
bool is_sending_masked_address(std::span<const MaskedAddress> masked, std::string_view from_email);
// The identity's text "id"; none when it has none.
std::optional<std::string> identity_id(const core::json::Value* identity);
// "{from} can't send from this account", refused.
provider::SyncError cannot_send_from(std::string_view from_email);

// The Content-Type an attachment is uploaded with: its media type when that is a type and a
// subtype of token characters (parameters dropped), else "application/octet-stream". Nothing
// of a stored file's type can reach the request as a header of its own.
std::string upload_content_type(std::string_view mime_type);
// The blob id of a 2xx upload answer's body; temporary failures for a body that isn't JSON (the
// JSON reader's text) or names no text "blobId", or an empty one.
std::expected<std::string, provider::SyncError> read_upload_answer(std::string_view body);

// One uploaded attachment as the created message names it.
struct UploadedPart {
  std::string blob_id;
  std::string mime_type;
  std::string name;
};

// The Email/set ("0", creating "draft" in Drafts and destroying the leftover drafts) and the
// EmailSubmission/set ("1", submitting "#draft" and moving it to Sent once sent), as a JSON
// array text. With blind copies the submission carries an envelope naming every recipient.
std::string create_and_submit_calls(std::string_view account_id, const store::OutgoingMail& mail,
                                    std::string_view identity_id,
                                    std::span<const UploadedPart> uploads,
                                    std::span<const std::string> leftover_drafts);

// Done only when the server reports both the created message and the created submission;
// refused with the set error's reason when it reports either not created; temporary for any
// other reply, which leaves the send queued for the earlier-try check to settle.
provider::SyncResult<void> read_submit_reply(std::span<const core::json::Value> responses);

}  // namespace envelark::jmap

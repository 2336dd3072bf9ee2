// A send the server refused for good comes back as a local draft, and the user is told.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "mail-store/connection.h"
#include "mail-store/ops.h"
#include "mail-sync/host.h"

namespace envelark::sync {

// The draft a refused send becomes: its row's subject, recipients text and the compose
// window's payload (recipients, subject, texts, staged attachments with their current sizes).
struct ReturnedDraft {
  std::string subject;
  std::string recipients;
  std::string payload;
  friend bool operator==(const ReturnedDraft&, const ReturnedDraft&) = default;
};
ReturnedDraft returned_draft(std::int64_t account_id, const store::OutgoingMail& mail);

// Writes the draft and deletes the queued send in one transaction, with the writer held by the
// caller, so the message is never lost between the two; throws a store error and then neither
// happened.
void keep_refused_send(store::Connection& writer, std::int64_t account_id, std::int64_t op_id,
                       const store::OutgoingMail& mail);

// The sentence for a refused send that is back in Drafts. (It is always kept: when the draft
// can't be written, the send stays queued.)
std::string refused_send_notice(std::string_view subject, std::string_view reason);

// Tells the user with "mail-notice" and makes the page reload ("mail-changed").
void tell_refused_send(SyncHost& host, std::int64_t account_id, std::string_view subject,
                       std::string_view reason);

}  // namespace envelark::sync

// The outgoing message: the queued mail's addresses checked, its attachment files read, and the
// Internet message built from them, in memory, every line ended by CR LF.
#pragma once
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mail-provider/sync_error.h"
#include "mail-store/ops.h"

namespace envelark::imap {

using provider::SyncError;
using provider::SyncResult;

// A Refused failure when an address or display name of the sender or of any recipient holds a
// control character (CR, LF and NUL among them): such a value could add SMTP commands or message
// headers of its own. Checked before any connection is made.
std::optional<SyncError> check_outgoing_addresses(const store::OutgoingMail& mail);

// The whole content of each attachment file, in order, read one after another on the blocking
// pool. The first file that can't be read ends it: Refused when it is missing or not readable to
// us, Temporary otherwise, naming the attachment (never its path).
asio::awaitable<SyncResult<std::vector<std::string>>> read_attachment_files(
    const std::vector<store::OutgoingAttachment>& attachments);

// The message: Message-ID, From, Subject, To, Cc, In-Reply-To, References (those present), then
// Date in +0000 and MIME-Version; a text/plain part, with the HTML as its alternative, and the
// attachments after them in a multipart/mixed. Every part is 7-bit: the server is never asked
// to take 8-bit data.
SyncResult<std::string> build_outgoing_message(const store::OutgoingMail& mail,
                                               const std::vector<std::string>& contents);

}  // namespace envelark::imap

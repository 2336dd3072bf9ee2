// Turning what the server sent about one message into the record the store takes in: the
// attachment list from the body structure, and every other field from the fetched bytes.
//
// Pure functions of their inputs: they never talk to the server and never fail. Any thread may
// call them; the MIME parser is set up on first use.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-store/records.h"
#include "provider-imap/body_structure.h"
#include "provider-imap/fetch.h"
#include "provider-imap/layout.h"

namespace envelark::imap {

// One leaf of a body structure that the user could open or save.
struct AttachmentPart {
  std::string section;  // IMAP part number: "1", "2", "1.2"
  std::string mime_type;
  std::optional<std::string> name;
  std::optional<std::string> content_id;  // without angle brackets
  std::uint32_t size = 0;    // base64: decoded, measured where the bytes tell, else worked out
  char encoding = 'n';       // b base64, q quoted-printable, n anything else
  bool inline_part = false;  // has a Content-ID and is not marked "attachment"
  friend bool operator==(const AttachmentPart&, const AttachmentPart&) = default;
};

// Appends the structure's kept leaves, depth first in the server's order. The parts of an
// attached message are not entered; text leaves that are neither named nor attachments are
// the body and stay out, and so is a leaf whose type the server couldn't read (text/plain).
// A base64 leaf's size is worked out from lines of 76 characters with their breaks taken out.
void list_attachment_parts(const BodyStructure& structure, std::vector<AttachmentPart>& parts);

// The base64 leaves of the structure that list_attachment_parts keeps, as their sections and the
// octets the server counts in each.
std::vector<std::pair<std::string, std::uint64_t>> base64_leaves(const BodyStructure& structure);

// The decoded size of a base64 part of `octets` from its first octets (`head`) and its last
// (`tail`), when its lines are laid out alike but for the last: the first line tells how many
// characters each holds and how it ends (white space before the break included), the last
// octets how many the last line holds and whether it is padded. None when the ends show lines
// laid out otherwise, or are too short to tell. A head of the whole part is simply counted.
std::optional<std::uint64_t> base64_size_from_ends(std::uint64_t octets, std::string_view head,
                                                   std::string_view tail);

// The decoded file name from the disposition's and the content type's parameters (RFC 2231
// values and RFC 2047 words), "filename*", "filename", "name*", "name" in that order; line breaks
// and tabs in it are spaces and other control characters are left out.
std::optional<std::string> attachment_part_name(const Parameters& type_parameters,
                                                const Parameters& disposition_parameters);

// The bytes read as UTF-8 (invalid sequences as U+FFFD) with runs of white space collapsed
// to single spaces and none at either end.
std::string clean_header_text(std::string_view raw);

// INTERNALDATE ("7-Jul-2024 14:05:09 +0200") in Unix seconds; none unless the whole text reads.
std::optional<std::int64_t> parse_internal_date(std::string_view text);

// The record of one fetched message. `reference` becomes its remote id; `folder` is the remote
// name it was fetched from; on Gmail its labels place it in the layout's folders. Decoded
// subjects and display names hold no control characters (line breaks and tabs become spaces).
store::IncomingMessage imap_message_to_record(FetchedMessage fetched, std::string reference,
                                              std::string_view folder, const FolderLayout& layout,
                                              bool gmail);

// A part's bytes as fetched, undone from their transfer encoding: b base64, q quoted-printable,
// any other letter as they are.
std::string decode_part_bytes(char encoding, std::string bytes);

}  // namespace envelark::imap

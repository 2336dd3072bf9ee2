// Queued operations: what a change waiting for the server holds, and its JSON in `ops`.`payload`.
//
// An op names messages and folders by their server ids (`remote_id`), never by local ids. The
// message actions and compose build ops, the queue (mail-store/queue.h) stores them, and the
// sync engine reads them back for the account's provider.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mail-core/json_writer.h"
#include "mail-store/records.h"

namespace envelark::store {

struct OutgoingAttachment {
  std::string name;       // the file name the recipients see
  std::string mime_type;  // its content type
  std::string path;       // the staged file in the outbox folder whose bytes are attached
  friend bool operator==(const OutgoingAttachment&, const OutgoingAttachment&) = default;
};

// A message waiting to be sent.
struct OutgoingMail {
  std::string message_id;  // the Message-ID it is sent with
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::vector<Person> bcc;
  std::string subject;
  std::string text;
  std::optional<std::string> html;
  std::vector<OutgoingAttachment> attachments;
  std::vector<std::string> in_reply_to;
  std::vector<std::string> references;
  std::string drafts;  // remote id of the account's drafts folder when it was queued
  std::string sent;    // remote id of its sent folder
  friend bool operator==(const OutgoingMail&, const OutgoingMail&) = default;
};

struct SetRead {
  std::vector<std::string> messages;
  bool read = false;  // false marks them unread
  friend bool operator==(const SetRead&, const SetRead&) = default;
};
struct SetFlagged {
  std::vector<std::string> messages;
  bool flagged = false;
  friend bool operator==(const SetFlagged&, const SetFlagged&) = default;
};
struct Move {
  std::vector<std::string> messages;
  std::vector<std::string> remove;  // folders the messages leave
  std::vector<std::string> add;     // folders they enter
  friend bool operator==(const Move&, const Move&) = default;
};
struct Send {
  OutgoingMail mail;
  // Unix time of the last submission whose outcome was uncertain (the connection broke after the
  // message, before the server's answer). The provider holds the next try back a while after it,
  // across a restart too; none for a send never tried or tried with a clear outcome.
  std::optional<std::int64_t> uncertain_try_at = std::nullopt;
  friend bool operator==(const Send&, const Send&) = default;
};

using MailOp = std::variant<SetRead, SetFlagged, Move, Send>;

// A person as {"name": text or null, "email": text}, and a list of them as an array; compact.
void write_person_json(core::json::Writer& out, const Person& person);
void write_people_json(core::json::Writer& out, std::span<const Person> people);

// "set-read", "set-flagged", "move" or "send": the payload's "kind" and the `ops`.`kind` text.
std::string_view mail_op_kind(const MailOp& op);

// The message remote ids the op applies to; a send has none.
const std::vector<std::string>* mail_op_messages(const MailOp& op);

// Gives the op's messages the remote ids the server renamed them to (old id, new id, applied in
// order, so that a chain of renames ends at the last id); true when the op named any of them.
bool follow_renames(MailOp& op, std::span<const std::pair<std::string, std::string>> renames);

// The payload: one compact object, "kind" first, then every field in order (a send's fields
// beside "kind"); absent values as null, except a send's "uncertain_try_at", written only when
// it has one so that the payload of a send never tried stays as it always was.
std::string write_mail_op_json(const MailOp& op);

// Reads a payload strictly: one object (white space around it only); "kind" exactly once and
// one of the four tags; each field of the variant at most once and of the right type; unknown
// keys ignored; "bcc" and "attachments" may be missing, "html", "uncertain_try_at" (an integer)
// and a person's "name" missing or null. The error names the first problem found; it is never
// shown to a user.
std::expected<MailOp, std::string> read_mail_op_json(std::string_view text);

}  // namespace envelark::store

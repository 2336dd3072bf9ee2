// The plain records the store takes in and hands out: fetched messages, accounts and folders,
// mail servers, the undo record of a move, conversation list rows and message details.
//
// Providers build `IncomingMessage`s; the ingest step completes each one's `NewMessage` and
// passes those to `store_message` (mail-store/ingest.h). Every record here is plain data with
// no reference to a connection or a parser, so it can move between threads freely.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail-core/unsubscribe.h"
#include "mail-safety/facts.h"
#include "mail-store/types.h"

namespace envelark::store {

// One mailbox of a header: the address as written (may be empty) and its display name.
struct MessageAddress {
  std::string email;
  std::optional<std::string> name;
  friend bool operator==(const MessageAddress&, const MessageAddress&) = default;
};

// An address as the page sees it, {"name", "email"} with a null name when absent; the shared
// record of the conversation lists, the message detail and the queued sends.
struct Person {
  std::optional<std::string> name;
  std::string email;
  friend bool operator==(const Person&, const Person&) = default;
};

// One attachment or inline part of a fetched message.
struct IncomingAttachment {
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;  // bytes
  std::string blob_ref;    // how the provider fetches the part's bytes again
  std::optional<std::string> content_id;
  friend bool operator==(const IncomingAttachment&, const IncomingAttachment&) = default;
};

// How a message offers to leave its mailing list, as the list headers' reader gives it.
using Unsubscribe = core::Unsubscribe;

// The part of a fetched message that the store writes.
struct NewMessage {
  std::string remote_id;  // with account_id, the message's identity
  std::string thread_id;  // equal values within an account form one conversation
  std::int64_t account_id = 0;
  std::vector<std::int64_t> folder_ids;  // local folder ids; each at most once
  std::string from_email;
  std::optional<std::string> from_name;
  std::vector<MessageAddress> to;
  std::vector<MessageAddress> cc;
  std::string subject;
  std::string snippet;
  std::vector<IncomingAttachment> attachments;
  std::vector<std::string> references;  // References message-ids, oldest first
  std::optional<std::string> text;      // plain-text body
  std::optional<std::string> sanitised_html;
  std::optional<std::string> rfc_id;  // the Message-ID, without angle brackets
  std::optional<Unsubscribe> unsubscribe;
  std::int64_t sent_at = 0;  // Unix seconds
  bool unread = false;
  bool flagged = false;
  bool has_attachments = false;
  friend bool operator==(const NewMessage&, const NewMessage&) = default;
};

// A message as a provider fetched it: the stored part and what only the ingest step reads.
struct IncomingMessage {
  NewMessage message;
  std::vector<std::string> folders;                 // remote folder names
  std::vector<std::string> authentication_results;  // each value, white space collapsed
  std::vector<MessageAddress> reply_to;
  std::optional<std::string> list_id;
  std::optional<std::string> html;  // unsanitised, for the sanitiser and HTML-to-text
  friend bool operator==(const IncomingMessage&, const IncomingMessage&) = default;
};

// What tells one message from another when its remote id can't: its Message-ID and its date.
struct MessageIdentity {
  std::string remote_id;
  std::optional<std::string> rfc_id;
  std::int64_t sent_at = 0;
  friend bool operator==(const MessageIdentity&, const MessageIdentity&) = default;
};

// The identity of a fetched message, as the store keeps it.
inline MessageIdentity identity_of(const NewMessage& message) {
  return {message.remote_id, message.rfc_id, message.sent_at};
}

// Where an account added by its server settings reads and sends mail.
struct MailServers {
  std::string imap;  // the incoming server's address, e.g. "imaps://host:993"
  std::string smtp;  // the sending server's address
  std::string username;
  friend bool operator==(const MailServers&, const MailServers&) = default;
};

// The look of an account as the account commands take it.
struct AccountDetails {
  std::string label;
  std::string glyph;
  double hue = 0;
  double chroma = 0;
  friend bool operator==(const AccountDetails&, const AccountDetails&) = default;
};

// One row of `accounts` as the store hands it out.
struct AccountRow {
  std::int64_t id = 0;
  std::string label;
  std::string address;
  Service service = Service::Fastmail;
  std::string glyph;
  double hue = 0;
  double chroma = 0;
  std::optional<MailServers> servers;  // none for the built-in services and unreadable text
  friend bool operator==(const AccountRow&, const AccountRow&) = default;
};

// One folder of an account's folder list.
struct Folder {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string remote_id;
  Role role = Role::Custom;
  std::string name;
  std::int64_t unread = 0;  // the folder's conversations that have unread messages
  friend bool operator==(const Folder&, const Folder&) = default;
};

// The undo record of a move: which messages went from which folder to which.
struct Moved {
  std::vector<std::int64_t> message_ids;  // in the order the move processed them
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const Moved&, const Moved&) = default;
};

// Where a newest-first list stopped: the (last_at, id) pair of the last row the caller holds.
struct ListPosition {
  std::int64_t last_at = 0;
  std::int64_t id = 0;
  friend bool operator==(const ListPosition&, const ListPosition&) = default;
};

// One page of a conversation list as the list command asks for it.
struct ListRequest {
  View view;
  bool unread_only = false;            // only conversations with unread mail
  std::optional<ListPosition> before;  // none for the first page
  std::uint32_t limit = 100;
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

// One conversation as the message list shows it: the summary of its newest message.
struct ConversationRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string subject;
  std::string snippet;
  Person from;
  std::int64_t last_at = 0;  // Unix seconds
  std::int64_t message_count = 0;
  std::int64_t unread_count = 0;
  bool flagged = false;
  bool has_attachments = false;
  std::optional<std::string> brand;  // the sender domain whose logo may stand for the sender
  friend bool operator==(const ConversationRow&, const ConversationRow&) = default;
};

// An attachment or inline part as the reader lists it.
struct AttachmentInfo {
  std::int64_t id = 0;
  std::string name;
  std::string mime_type;
  std::int64_t size = 0;  // bytes
  std::optional<std::string> content_id;
  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

// A message's stored safety verdict.
struct SafetySummary {
  SafetyTier tier = SafetyTier::Caution;
  std::int64_t score = 0;
  std::vector<std::string> reasons;
  std::vector<safety::LinkCheck> link_checks;
  friend bool operator==(const SafetySummary&, const SafetySummary&) = default;
};

// How the sender's authentication came out, as the stored facts say.
struct AuthSummary {
  std::string outcome;                // e.g. "proven"
  std::vector<std::string> verified;  // the domains that passed
  friend bool operator==(const AuthSummary&, const AuthSummary&) = default;
};

// One message of a conversation as the reader pane shows it.
struct MessageDetail {
  std::int64_t id = 0;
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::string subject;
  std::string snippet;
  std::int64_t sent_at = 0;  // Unix seconds
  bool unread = false;
  bool flagged = false;
  bool has_attachments = false;
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;  // already sanitised
  std::vector<AttachmentInfo> attachments;
  std::optional<std::string> masked_for;  // what the masked address it came to is for
  std::optional<SafetySummary> safety;
  std::vector<std::string> reply_to;
  std::optional<std::string> brand;
  std::optional<AuthSummary> auth;
  std::optional<std::string> list_id;
  std::optional<Unsubscribe> unsubscribe;
  std::optional<std::int64_t> unsubscribed_at;  // when the user left this sender's list
  friend bool operator==(const MessageDetail&, const MessageDetail&) = default;
};

}  // namespace envelark::store

// The requests of a send and the reading of their replies.
#include "provider-jmap/email_send.h"

#include <algorithm>

#include "mail-core/unicode.h"
#include "provider-jmap/json_read.h"

namespace envelark::jmap {

namespace {

using core::json::Value;

// The deepest nesting accepted in an upload's answer; anything deeper counts as unreadable.
constexpr std::size_t kMaxDepth = 64;

// `what` finishes the sentence, as in "that the message was sent". The kind is Unreadable and not
// Refused, since an unclear reply says nothing about whether the server would take the mail.
provider::SyncError unconfirmed(std::string_view what) {
  return provider::SyncError::of(FailureCode::Unreadable,
                                 std::string("the server didn't confirm ") + std::string(what));
}

// Keeps "no answer" apart from "nothing found": missing arguments, a missing array or a single id
// that isn't text give nullopt, while an empty array gives an empty list. Skipping a bad id
// instead could turn an unreadable reply into "nothing there".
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

// The characters of an HTTP token, with the letter ranges spelled out so that the locale plays no
// part. Spaces, control characters, ":" and "/" are not among them, which is what keeps line
// breaks out of a header value.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // The emptiness check is needed because all_of is true for an empty text; without it "text/"
  // would pass as a media type.
  return !text.empty() && std::ranges::all_of(text, is_token_char);
}

std::vector<EmailAddress> addresses(std::span<const store::Person> people) {
  std::vector<EmailAddress> out;
  out.reserve(people.size());
  for (const store::Person& person : people) out.push_back({person.name, person.email});
  return out;
}

// A list, or none for an empty one.
std::optional<std::vector<std::string>> unless_empty(std::span<const std::string> texts) {
  if (texts.empty()) return std::nullopt;
  return std::vector<std::string>(texts.begin(), texts.end());
}

EmailQueryArgs by_message_id(std::string_view account_id, std::string_view message_id) {
  return {.account_id = std::string(account_id),
          .filter = EmailFilter{.header = std::pair<std::string, std::string>(
                                    "Message-ID", "<" + std::string(message_id) + ">")}};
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
  EmailQueryArgs sent = by_message_id(account_id, message_id);
  // The two queries differ in this keyword: a message with the same Message-ID counts as sent
  // without "$draft" and as a leftover with it. One hit is enough for the first, while the second
  // needs the ids it is to clear.
  sent.filter->not_keyword = "$draft";
  sent.limit = 1;
  EmailQueryArgs drafts = by_message_id(account_id, message_id);
  drafts.filter->has_keyword = "$draft";
  drafts.limit = kLeftoverDraftsLimit;
  return std::move(MethodCalls().add("Email/query", sent, "0").add("Email/query", drafts, "1"))
      .text();
}

std::expected<EarlierSend, provider::SyncError> read_earlier_send(
    std::span<const Value> responses) {
  // The positions 0 and 1 follow the order in which earlier_send_calls adds its queries; swapping
  // them in one place alone would take a leftover draft for a sent copy.
  const auto sent = id_list(method_arguments(responses, 0, "Email/query"));
  auto drafts = id_list(method_arguments(responses, 1, "Email/query"));
  if (!sent || !drafts) return std::unexpected(unconfirmed("what an earlier try left"));
  return EarlierSend{!sent->empty(), std::move(*drafts)};
}

GetArgs identity_get_arguments(std::string_view account_id) {
  // No ids are set, so the request isn't narrowed to particular identities.
  return GetArgs{.account_id = std::string(account_id)};
}

std::expected<Value::Array, provider::SyncError> read_identity_list(
    std::span<const Value> responses) {
  const Value* arguments = method_arguments(responses, 0, "Identity/get");
  const Value::Array* list = arguments ? array_member(*arguments, "list") : nullptr;
  // An empty list passes: it is a clear answer, and the search for a matching identity then finds
  // none.
  if (!list) return std::unexpected(unconfirmed("which addresses this account sends from"));
  return *list;
}

const Value* match_identity(const Value::Array& identities, std::string_view from_email) {
  // The last "@" starts the domain, as a quoted local part may hold one too: "a@b"@x.org gives the
  // wildcard *@x.org.
  const std::size_t at = from_email.rfind('@');
  const std::string wildcard =
      "*@" + std::string(at == std::string_view::npos ? from_email : from_email.substr(at + 1));
  // The wanted texts form the outer loop, so an exact address wins even when a wildcard stands
  // earlier in the list. The comparison is case-sensitive. The pointer returned points into
  // `identities`, which has to outlive it.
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
    // Lowering ASCII letters keeps the length, so addresses of another length are passed over
    // without being lowered.
    if (address.email.size() != from_email.size() || core::ascii_lower(address.email) != wanted)
      continue;
    // An entry in another state doesn't end the search; a later entry with the same address may
    // still allow the send.
    if (address.state == MaskedState::Pending || address.state == MaskedState::Enabled) return true;
  }
  return false;
}

std::optional<std::string> identity_id(const Value* identity) {
  // Takes null as well, so the result of match_identity can be passed on unchecked.
  const std::string* id = identity ? text_member(*identity, "id") : nullptr;
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

provider::SyncError cannot_send_from(std::string_view from_email) {
  return provider::SyncError::ours(FailureCode::Refused,
                                   std::string(from_email) + " can't send from this account");
}

std::string upload_content_type(std::string_view mime_type) {
  // With no semicolon, find gives npos and the whole text is kept. " Text/HTML; charset=utf-8"
  // becomes "text/html". A second slash, as in "a/b/c", lands in the subtype, where it is no token
  // character, and so leads to the fallback.
  std::string_view media = mime_type.substr(0, mime_type.find(';'));
  media = core::trim_white_space(media);
  const std::size_t slash = media.find('/');
  if (slash != std::string_view::npos && is_token(media.substr(0, slash)) &&
      is_token(media.substr(slash + 1)))
    return core::ascii_lower(media);
  return "application/octet-stream";
}

std::expected<std::string, provider::SyncError> read_upload_answer(std::string_view body) {
  auto parsed = core::json::parse(body, kMaxDepth);
  if (!parsed) {
    // The reader's own message is preferred; the fixed text stands in only when that message is
    // empty.
    return std::unexpected(provider::SyncError::of(
        FailureCode::Unreadable, parsed.error().message.empty() ? "the upload's answer is not JSON"
                                                                : parsed.error().message));
  }
  // An empty id names no blob: the message made with it would be refused for good.
  const std::string* blob = text_member(*parsed, "blobId");
  if (!blob || blob->empty())
    return std::unexpected(provider::SyncError::of(FailureCode::Unreadable,
                                                   "the server didn't say where the file went"));
  return *blob;
}

std::string create_and_submit_calls(std::string_view account_id, const store::OutgoingMail& mail,
                                    std::string_view identity_id,
                                    std::span<const UploadedPart> uploads,
                                    std::span<const std::string> leftover_drafts) {
  // The Message-ID is the mail's own and not left to the server, as the next try searches for it.
  // "$draft" marks the message as unsent until the submission succeeds. The part id "body" ties
  // the text in the body values to its entry in the text body.
  EmailCreate email{.mailbox_ids = {mail.drafts},
                    .keywords = {"$draft", "$seen"},
                    .message_id = {mail.message_id},
                    .from = addresses(std::span(&mail.from, 1)),
                    .to = addresses(mail.to),
                    .cc = addresses(mail.cc),
                    .subject = mail.subject,
                    .in_reply_to = unless_empty(mail.in_reply_to),
                    .references = unless_empty(mail.references),
                    .body_values = {{"body", mail.text}},
                    .text_body = {{"body", "text/plain"}}};
  // The plain text is there in any case; the HTML is added beside it under its own part id, never
  // in its place.
  if (mail.html) {
    email.body_values.emplace_back("html", *mail.html);
    email.html_body.push_back({"html", "text/html"});
  }
  for (const UploadedPart& part : uploads)
    email.attachments.push_back({part.blob_id, part.mime_type, part.name, "attachment"});
  EmailSetArgs set{.account_id = std::string(account_id),
                   .create = {{{"draft", std::move(email)}}},
                   .destroy = unless_empty(leftover_drafts)};

  // "#draft" refers to the message created under the key "draft" by the Email/set before it, whose
  // id isn't known yet. The two calls therefore have to stay in one request and in this order.
  EmailSubmissionCreate submission{std::string(identity_id), "#draft", std::nullopt};
  // Without an envelope the server takes the recipients from the message's own headers. Once one
  // is given it replaces them, so it has to name To and Cc as well, not just the blind copies.
  if (!mail.bcc.empty()) submission.envelope = Envelope{mail.from.email, envelope_recipients(mail)};
  // The values are JSON texts: null takes an entry away, true adds it. With Drafts MBd and Sent
  // MBs, the message leaves MBd, joins MBs and loses "$draft", which is what lets a later look
  // find it as a sent copy.
  Patch sent{{{"mailboxIds/" + mail.drafts, "null"},
              {"mailboxIds/" + mail.sent, "true"},
              {"keywords/$draft", "null"}}};
  // "#send" names the submission by its creation key, so the patch is applied only if that
  // submission succeeds; otherwise the message stays a draft for the next try to clear away.
  const EmailSubmissionSetArgs submit{
      std::string(account_id), {{"send", std::move(submission)}}, {{"#send", std::move(sent)}}};
  return std::move(MethodCalls().add("Email/set", set, "0").add("EmailSubmission/set", submit, "1"))
      .text();
}

provider::SyncResult<void> read_submit_reply(std::span<const Value> responses) {
  const Value* created_email = method_arguments(responses, 0, "Email/set");
  if (created_email) {
    // The draft comes first because a submission of a message that wasn't created must fail too;
    // its error would hide the actual reason.
    if (const Value* error = not_created(*created_email, "draft"))
      return std::unexpected(provider::SyncError::refused(set_error_reason(*error)));
  }
  const Value* submitted = method_arguments(responses, 1, "EmailSubmission/set");
  if (submitted) {
    if (const Value* error = not_created(*submitted, "send"))
      return std::unexpected(provider::SyncError::refused(set_error_reason(*error)));
  }
  // An entry counts only when it is an object. Missing arguments, a missing "created", another key
  // or a null entry all mean not confirmed.
  const auto created = [](const Value* arguments, std::string_view key) {
    const Value* made = arguments ? member(*arguments, "created") : nullptr;
    const Value* entry = made ? member(*made, key) : nullptr;
    return entry && entry->object();
  };
  // Reached only when neither part was reported as refused. Both confirmations are needed: a
  // created draft alone doesn't mean that the mail went out.
  if (!created(created_email, "draft") || !created(submitted, "send"))
    return std::unexpected(unconfirmed("that the message was sent"));
  return {};
}

}  // namespace envelark::jmap

// The Email/get request and the conversion of its reply.
#include "provider-jmap/email_convert.h"

#include <array>
#include <chrono>
#include <string_view>

#include "mail-core/unicode.h"
#include "mail-safety/file_names.h"
#include "mail-safety/sanitise.h"
#include "provider-jmap/client.h"
#include "provider-jmap/json_read.h"

namespace envelark::jmap {

namespace {

using core::json::Value;

// Builds the Email/get request and converts its JSON answer into the store's incoming messages.
// The names listed here and the lookups in convert_jmap_email have to agree, since the server
// returns only the properties asked for, plus the id. The small readers give null or an empty
// result for a missing or mistyped member, so one odd field doesn't cost the whole message; only a
// missing id does. A strict date parser and the choice of authentication server by API host
// complete the conversion.
constexpr std::array<std::string_view, 30> kProperties{
    "id",
    "threadId",
    "mailboxIds",
    "keywords",
    "receivedAt",
    "from",
    "to",
    "cc",
    "replyTo",
    "subject",
    "hasAttachment",
    "preview",
    "textBody",
    "htmlBody",
    "attachments",
    "messageId",
    "inReplyTo",
    "references",
    "bodyValues",
    "header:Authentication-Results:asText:all",
    "header:List-Id:asText",
    "header:List-Unsubscribe",
    "header:List-Unsubscribe-Post",
    // Every copy of the headers a message carries once: the plain properties give the last one.
    "header:From:asAddresses:all",
    "header:To:asAddresses:all",
    "header:Cc:asAddresses:all",
    "header:Reply-To:asAddresses:all",
    "header:Subject:asText:all",
    "header:Message-ID:asMessageIds:all",
    "header:References:asMessageIds:all",
};

// Servers decode encoded words into any character: a subject or a name is kept on one line, so
// that nothing stored from it (a reply's header fields among them) carries a break.
std::string one_line(std::string_view text) {
  // Trimming comes second so that it also removes white space left at the ends once the control
  // characters are dealt with.
  return std::string(core::trim_white_space(core::without_control_characters(text)));
}

// The value of the first copy of a header a message carries once, from its ":all" property;
// none when the server gave no such list (the plain property, the last copy, stands in then).
const Value* first_copy(const Value& email, std::string_view all_property) {
  // The result points into the email's JSON and is valid only as long as that is.
  const Value::Array* copies = array_member(email, all_property);
  if (!copies || copies->empty()) return nullptr;
  return &copies->front();
}

std::vector<store::MessageAddress> addresses(const Value& email, std::string_view name,
                                             std::string_view all_property) {
  std::vector<store::MessageAddress> out;
  const Value* first = first_copy(email, all_property);
  // With two From headers, A then B, the \":all\" list is [[A],[B]] and A is used, where the plain
  // property would give B. A first copy that isn't an array yields no addresses; the plain
  // property is not tried then.
  const Value::Array* list = first ? first->array() : array_member(email, name);
  if (!list) return out;
  for (const Value& entry : *list) {
    if (!entry.object()) continue;
    store::MessageAddress address;
    if (const std::string* text = text_member(entry, "email")) address.email = *text;
    // Only the name is put on one line; the email is stored as the server gave it. An entry
    // without an email is still kept, with that field empty.
    if (const std::string* text = text_member(entry, "name")) address.name = one_line(*text);
    out.push_back(std::move(address));
  }
  return out;
}

std::vector<std::string> texts(const Value::Array& list) {
  std::vector<std::string> out;
  for (const Value& entry : list) {
    // Entries that aren't strings are skipped, so the result can be shorter than the list.
    if (const std::string* text = entry.string()) out.push_back(*text);
  }
  return out;
}

// A keyword counts only with the value true, its name compared exactly.
bool has_keyword(const Value& email, std::string_view keyword) {
  const Value* keywords = member(email, "keywords");
  if (!keywords) return false;
  const Value* value = member(*keywords, keyword);
  return value && value->boolean() && *value->boolean();
}

// A body part's type and its value, when the part has both.
struct PartValue {
  // Both pointers are set or both are null, so checking value is enough before reading type. They
  // point into the email's JSON and own nothing.
  const std::string* type = nullptr;
  const std::string* value = nullptr;
};

PartValue part_value(const Value& part, const Value& values) {
  const std::string* type = text_member(part, "type");
  const std::string* part_id = text_member(part, "partId");
  // The partId is the key into bodyValues, so a part without one can't have a value to find.
  if (!type || !part_id) return {};
  const Value* entry = member(values, *part_id);
  const std::string* value = entry ? text_member(*entry, "value") : nullptr;
  return value ? PartValue{type, value} : PartValue{};
}

// The values of the body parts of exactly this type, joined by line feeds.
std::optional<std::string> body_text(const Value& email, std::string_view list_name,
                                     std::string_view type) {
  const Value::Array* parts = array_member(email, list_name);
  const Value* values = member(email, "bodyValues");
  if (!parts || !values) return std::nullopt;
  // Stays unset when no part matched, which keeps \"no such body\" apart from a body that is
  // present but empty. Two matching parts \"a\" and \"b\" give \"a\", a line feed, \"b\".
  std::optional<std::string> joined;
  for (const Value& part : *parts) {
    const auto [part_type, value] = part_value(part, *values);
    // The test of value has to come first: part_type is null whenever value is.
    if (!value || *part_type != type) continue;
    if (joined) {
      *joined += '\n';
      *joined += *value;
    } else {
      joined = *value;
    }
  }
  return joined;
}

// The snippet of the first text or HTML part of the text body (of the HTML body when the text
// body has none) that brought its value. The server's preview would be taken as it comes, and
// some servers give an HTML part's source there, entities and all, for the page to show as
// written; it stands in only when no part brought a value.
std::string snippet(const Value& email) {
  const Value* values = member(email, "bodyValues");
  // The text body can itself hold HTML parts, when a message has no plain alternative, so both
  // types are handled in either list. Parts of other types, such as inline images, are passed
  // over.
  for (const std::string_view list_name : {"textBody", "htmlBody"}) {
    const Value::Array* parts = values ? array_member(email, list_name) : nullptr;
    if (!parts) continue;
    for (const Value& part : *parts) {
      const auto [type, value] = part_value(part, *values);
      if (!value) continue;
      if (*type == "text/plain") return safety::plain_text_snippet(*value);
      if (*type == "text/html") return safety::html_snippet(*value);
    }
  }
  const std::string* preview = text_member(email, "preview");
  return preview ? *preview : std::string();
}

// Angle brackets go however often they are doubled; an id of only brackets is empty.
std::string content_id(std::string_view cid) {
  // White space goes first, as a blank after the closing bracket would otherwise stop the loop
  // from removing it. The two ends are stripped separately, so \"<logo\" also becomes \"logo\".
  std::string_view id = core::trim_white_space(cid);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  return std::string(id);
}

std::vector<store::IncomingAttachment> attachments(const Value& email) {
  std::vector<store::IncomingAttachment> out;
  const Value::Array* parts = array_member(email, "attachments");
  if (!parts) return out;
  for (const Value& part : *parts) {
    const std::string* blob = text_member(part, "blobId");
    // The blob id is the reference kept for the content, so a part without one is left out.
    if (!blob) continue;
    store::IncomingAttachment attachment;
    const std::string* name = text_member(part, "name");
    // The server's name is put on one line before it is made into a file name; a part with no name
    // goes through the same function.
    attachment.name = safety::safe_attachment_file_name(name ? one_line(*name) : "");
    const std::string* type = text_member(part, "type");
    attachment.mime_type = type ? *type : "application/octet-stream";
    // A size of 0 can therefore mean that the server gave none.
    attachment.size = unsigned_member(part, "size").value_or(0);
    attachment.blob_ref = *blob;
    if (const std::string* cid = text_member(part, "cid")) attachment.content_id = content_id(*cid);
    out.push_back(std::move(attachment));
  }
  return out;
}

std::optional<std::string> header_text(const Value& email, std::string_view property) {
  if (const std::string* text = text_member(email, property)) return *text;
  return std::nullopt;
}

// Reads exactly count digits from position at, or nothing: text that is too short, a sign or a
// blank all fail. Callers ask for 2 or 4 digits, so the int can't overflow.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Values are asked for both bodies because body_text and snippet read them from bodyValues, not
// from the parts. The byte limit applies to each value, so a long body may arrive cut short.
GetArgs email_get_args(std::string_view account_id, std::span<const std::string> ids) {
  return GetArgs{.account_id = std::string(account_id),
                 .ids = std::vector<std::string>(ids.begin(), ids.end()),
                 .properties = std::vector<std::string>(kProperties.begin(), kProperties.end()),
                 .fetch_text_body_values = true,
                 .fetch_html_body_values = true,
                 .max_body_value_bytes = kMaxBodyValueBytes};
}

std::size_t email_get_answer_limit(std::size_t count) {
  // Allows four full body values for each message on top of the usual limit: 10 messages add 40
  // times kMaxBodyValueBytes.
  return kMaxMethodAnswer + count * 4 * kMaxBodyValueBytes;
}

std::optional<std::int64_t> unix_seconds_of_date_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2),
             hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The number checks must stay in front: once the seconds at 17 and 18 are read, the text has at
  // least 19 characters, so the fixed positions tested after them exist.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point must be followed by a digit. The fraction is skipped, not rounded: 10:00:00.9 counts
    // as 10:00:00.
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const auto hours = digits(text, at + 1, 2), minutes = digits(text, at + 4, 2);
    // Having read the minutes at at + 4 proves that the colon's place at at + 3 is inside the
    // text.
    if (!hours || !minutes || text[at + 3] != ':' || *hours > 23 || *minutes > 59)
      return std::nullopt;
    // The offset in seconds, with its sign: +05:30 gives (5 * 60 + 30) * 60 = 19800.
    offset = (*hours * 60 + *minutes) * 60 * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses days the calendar lacks, such as 30 February. Second 60 is let through for leap
  // seconds, and the sum below carries it into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted because a zone ahead of UTC shows a later clock:
  // 1970-01-02T01:00:00+01:00 gives 86400 + 3600 - 3600 = 86400.
  return days * 86'400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::optional<store::IncomingMessage> convert_jmap_email(const Value& email) {
  const std::string* id = text_member(email, "id");
  if (!id) return std::nullopt;
  store::IncomingMessage incoming;
  store::NewMessage& message = incoming.message;
  message.remote_id = *id;
  const std::string* thread = text_member(email, "threadId");
  // A message without a thread id becomes a thread of its own, under its own id.
  message.thread_id = thread ? *thread : *id;

  std::vector<store::MessageAddress> from = addresses(email, "from", "header:From:asAddresses:all");
  // Only the first sender is kept, even if the header names several.
  if (!from.empty()) {
    message.from_email = std::move(from.front().email);
    message.from_name = std::move(from.front().name);
  }
  message.to = addresses(email, "to", "header:To:asAddresses:all");
  message.cc = addresses(email, "cc", "header:Cc:asAddresses:all");
  incoming.reply_to = addresses(email, "replyTo", "header:Reply-To:asAddresses:all");
  const Value* first_subject = first_copy(email, "header:Subject:asText:all");
  // If the first copy exists but isn't text, the subject stays unset and the plain property is not
  // used.
  const std::string* subject =
      first_subject ? first_subject->string() : text_member(email, "subject");
  if (subject) message.subject = one_line(*subject);
  message.snippet = snippet(email);
  message.attachments = attachments(email);

  const Value* first_references = first_copy(email, "header:References:asMessageIds:all");
  const Value::Array* references =
      first_references ? first_references->array() : array_member(email, "references");
  // In-Reply-To stands in only when there is no references list; an empty list still counts as
  // one.
  if (references) {
    message.references = texts(*references);
  } else if (const Value::Array* in_reply_to = array_member(email, "inReplyTo")) {
    message.references = texts(*in_reply_to);
  }
  const Value* first_ids = first_copy(email, "header:Message-ID:asMessageIds:all");
  const Value::Array* ids = first_ids ? first_ids->array() : array_member(email, "messageId");
  if (ids && !ids->empty()) {
    // Only the first id is taken, and it stays unset when that entry isn't a string.
    if (const std::string* first = ids->front().string()) message.rfc_id = *first;
  }
  message.text = body_text(email, "textBody", "text/plain");
  incoming.html = body_text(email, "htmlBody", "text/html");

  const std::optional<std::string> unsubscribe = header_text(email, "header:List-Unsubscribe");
  const std::optional<std::string> post = header_text(email, "header:List-Unsubscribe-Post");
  // The optionals passed here are views of the two strings above, which must live until the call
  // returns.
  message.unsubscribe = core::parse_list_unsubscribe(
      unsubscribe ? std::optional<std::string_view>(*unsubscribe) : std::nullopt,
      post ? std::optional<std::string_view>(*post) : std::nullopt);

  if (const std::string* received = text_member(email, "receivedAt")) {
    // This is the time the server received the message, as the Date header isn't requested. A
    // value that can't be parsed becomes 0.
    message.sent_at = unix_seconds_of_date_time(*received).value_or(0);
  }
  // A message with no keywords at all counts as unread.
  message.unread = !has_keyword(email, "$seen");
  message.flagged = has_keyword(email, "$flagged");
  if (const Value* has = member(email, "hasAttachment"); has && has->boolean()) {
    // Taken from the server's own flag, so it need not agree with the attachments list filled
    // above.
    message.has_attachments = *has->boolean();
  }

  if (const Value::Object* mailboxes = object_member(email, "mailboxIds")) {
    for (const core::json::Member& entry : *mailboxes) {
      // The member names are the mailbox ids, and only those marked true count, so a message can
      // be in several folders.
      if (entry.value.boolean() && *entry.value.boolean()) incoming.folders.push_back(entry.name);
    }
  }
  const Value* results = member(email, "header:Authentication-Results:asText:all");
  // Accepts a list or a single string; the order of a list is kept.
  if (results && results->array()) {
    incoming.authentication_results = texts(*results->array());
  } else if (results && results->string()) {
    incoming.authentication_results.push_back(*results->string());
  }
  incoming.list_id = header_text(email, "header:List-Id:asText");
  return incoming;
}

std::expected<std::vector<store::IncomingMessage>, std::string> convert_email_get_reply(
    const Value& arguments) {
  const Value::Array* list = array_member(arguments, "list");
  // A missing list fails the whole reply, while a single message without an id is just dropped
  // below. The result may thus be shorter than the list, so don't match the two by position.
  if (!list) return std::unexpected("the server's answer had no list of messages");
  std::vector<store::IncomingMessage> out;
  out.reserve(list->size());
  for (const Value& email : *list) {
    if (auto converted = convert_jmap_email(email)) out.push_back(std::move(*converted));
  }
  return out;
}

std::vector<std::string> trusted_auth_servers(std::string_view api_url) {
  std::string_view rest = api_url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  // The host ends at the first colon or slash, which drops a port or path, and is lowered in case
  // so the comparisons below ignore it.
  const std::string host = core::ascii_lower(rest.substr(0, rest.find_first_of(":/")));
  if (host.empty()) return {};
  // The size test comes first so the index can't wrap around. The dot makes the match fall on a
  // whole label: with a domain of example.org, api.example.org has a dot at 15 - 11 - 1 = 3 and
  // passes, while badexample.org has a \"d\" at 2 and doesn't.
  const bool under = host.size() > kServiceDomain.size() && host.ends_with(kServiceDomain) &&
                     host[host.size() - kServiceDomain.size() - 1] == '.';
  if (host == kServiceDomain || under) return {std::string(kServiceAuthservId)};
  return {};
}

}  // namespace envelark::jmap

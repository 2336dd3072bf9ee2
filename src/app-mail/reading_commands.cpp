// Conversation lists, the conversation view, the folder list, search and recipient suggestions.
#include "app-mail/reading_commands.h"

#include <fmt/format.h>

#include <array>

#include "app/app_state.h"
#include "app/command.h"
#include "app/json_out.h"
#include "app/records.h"
#include "mail-core/json.h"
#include "mail-core/unicode.h"
#include "mail-store/accounts.h"
#include "mail-store/conversations.h"
#include "mail-store/json_columns.h"
#include "mail-store/lookups.h"
#include "mail-store/message_detail.h"
#include "mail-store/ops.h"
#include "mail-store/search.h"

namespace envelark::app {

namespace {

// Turns the page's read requests into store queries and the rows into JSON text. Each command
// reads its arguments before it takes the reader's lock, fills a local vector while holding it,
// and builds the answer from that vector alone. Conversation lists and search give their rows in
// the same form, through serialize_conversation_rows. Paging keeps no state here: the caller sends
// the position with each call.
constexpr std::uint32_t kPageSize = 100;

// Absent or null: the first page. Otherwise exactly [lastAt, id], both signed 64-bit.
std::optional<store::ListPosition> read_cursor(const Call& call, std::string_view key) {
  const Json* value = call.find(key);
  if (!value || value->is_null()) return std::nullopt;
  try {
    const Json::Array& pair = json_to_array(*value);
    // Checked before the elements are read by index. A cursor of [1, 2, 3] is refused with
    // "invalid length 3, expected a tuple of size 2".
    if (pair.size() != 2)
      throw JsonReadError(
          fmt::format("invalid length {}, expected a tuple of size 2", pair.size()));
    return store::ListPosition{json_to_i64(pair[0]), json_to_i64(pair[1])};
  } catch (const JsonReadError& error) {
    // A value that is no array, a wrong length and an element that is no integer all end here,
    // under the argument's name. Nothing is returned afterwards, so refuse must leave by throwing.
    call.refuse(key, error.what());
  }
}

constexpr std::string_view tier_text(store::SafetyTier tier) {
  switch (tier) {
    case store::SafetyTier::Clean: return "clean";
    case store::SafetyTier::Caution: return "caution";
    case store::SafetyTier::Danger: return "danger";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new tier isn't handled.
  return "caution";
}

// Writes one message as one object. Safety, auth and unsubscribe are written as null when the
// message has none, so their keys are there either way.
void write_message(core::json::Writer& out, const store::MessageDetail& message) {
  out.begin_object().i64("id", message.id);
  // key() writes the name and hands on the writer, and the store's function then writes the value
  // that belongs to it.
  store::write_person_json(out.key("from"), message.from);
  store::write_people_json(out.key("to"), message.to);
  store::write_people_json(out.key("cc"), message.cc);
  out.string("subject", message.subject)
      .string("snippet", message.snippet)
      .i64("sentAt", message.sent_at)
      .boolean("unread", message.unread)
      .boolean("flagged", message.flagged)
      .boolean("hasAttachments", message.has_attachments)
      .optional_string("bodyText", message.body_text)
      .optional_string("bodyHtml", message.body_html);
  out.array("attachments", message.attachments,
            [](core::json::Writer& out, const store::AttachmentInfo& attachment) {
              out.begin_object()
                  .i64("id", attachment.id)
                  .string("name", attachment.name)
                  .string("mimeType", attachment.mime_type)
                  .i64("size", attachment.size)
                  .optional_string("contentId", attachment.content_id)
                  .end_object();
            });
  out.optional_string("maskedFor", message.masked_for);
  if (message.safety) {
    // Opened only in this branch, so it must be closed in it too, or the keys that follow would
    // land inside "safety".
    out.begin_object("safety");
    out.string("tier", tier_text(message.safety->tier)).i64("score", message.safety->score);
    out.string_list("reasons", message.safety->reasons);
    out.array("linkChecks", message.safety->link_checks,
              [](core::json::Writer& out, const safety::LinkCheck& check) {
                out.begin_object()
                    .string("url", check.url)
                    .string("shown", check.shown)
                    .string("host", check.host)
                    .end_object();
              });
    out.end_object();
  } else {
    out.null("safety");
  }
  out.string_list("replyTo", message.reply_to).optional_string("brand", message.brand);
  if (message.auth) {
    out.begin_object("auth").string("outcome", message.auth->outcome);
    out.string_list("verified", message.auth->verified).end_object();
  } else {
    out.null("auth");
  }
  out.optional_string("listId", message.list_id);
  if (message.unsubscribe) {
    // The form the store keeps it in: only the methods the list offers are named.
    out.raw("unsubscribe", store::write_unsubscribe_json(*message.unsubscribe));
  } else {
    out.null("unsubscribe");
  }
  out.optional_i64("unsubscribedAt", message.unsubscribed_at).end_object();
}

// Four times the number shown, because automatic senders are dropped after the query: up to 18 of
// 24 candidates can go and six people still remain.
constexpr std::int64_t kSuggestionCandidates = 24;
constexpr std::size_t kSuggestions = 6;

}  // namespace

bool is_automatic_sender(std::string_view email) {
  std::string_view local = email.substr(0, email.find('@'));
  std::string letters;
  for (char c : local) {
    char lower = core::ascii_lower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) letters += lower;
  }
  // Words must be given in that reduced form: "mailer-daemon" with its hyphen would never match.
  // They may stand anywhere in the name, so "bounces+17" and "notifications" match as well.
  for (std::string_view word :
       {"noreply", "donotreply", "mailerdaemon", "postmaster", "bounce", "notification"}) {
    if (letters.find(word) != std::string::npos) return true;
  }
  return false;
}

asio::awaitable<std::string> list_conversations(const Call& call, AppState& state) {
  store::ListRequest request;
  request.view = read_view(call, "view");
  request.unread_only = read_flag_argument(call, "unreadOnly");
  request.before = read_cursor(call, "before");
  request.limit = kPageSize;
  std::vector<store::ConversationRow> rows;
  {
    auto reader = state.reader.lock();
    // Without a cursor `before` is empty, which asks for the first page.
    rows = store::list_conversations_page(*reader, request);
  }
  co_return serialize_conversation_rows(rows);
}

asio::awaitable<std::string> get_conversation(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  std::vector<store::MessageDetail> messages;
  {
    auto reader = state.reader.lock();
    messages = store::read_conversation(*reader, id);
  }
  std::string out;
  // The writer appends to `out` and is a temporary, gone before `out` is returned.
  core::json::Writer(out).array(messages, write_message);
  co_return out;
}

asio::awaitable<std::string> list_folders(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  std::vector<store::Folder> folders;
  {
    auto reader = state.reader.lock();
    folders = store::list_folder_rows(*reader, account_id);
  }
  std::string out;
  core::json::Writer(out).array(folders, [](core::json::Writer& out, const store::Folder& folder) {
    out.begin_object()
        .i64("id", folder.id)
        .i64("accountId", folder.account_id)
        .string("remoteId", folder.remote_id)
        .string("role", store::role_name(folder.role))
        .string("name", folder.name)
        .i64("unread", folder.unread)
        .end_object();
  });
  co_return out;
}

asio::awaitable<std::string> search(const Call& call, AppState& state) {
  const std::string text = read_text_argument(call, "query");
  const store::SearchQuery query = store::parse_search_query(text);
  const bool filtered = query.has_attachment || query.unread_only;
  std::vector<store::ConversationRow> rows;
  // With neither words nor a filter the store isn't asked and the answer has no rows. A filter
  // alone, such as unread only, is enough to search.
  if (!query.match.empty() || filtered) {
    auto reader = state.reader.lock();
    // The first number is 100 * 60 = 6,000 with a filter and 100 * 8 = 800 without, while the last
    // stays at 100. The cast makes the product 64-bit.
    rows = store::search_conversations(*reader, query,
                                       std::int64_t{kPageSize} * (filtered ? 60 : 8), kPageSize);
  }
  co_return serialize_conversation_rows(rows);
}

asio::awaitable<std::string> suggest_people(const Call& call, AppState& state) {
  const std::string text = read_text_argument(call, "query");
  const std::optional<std::int64_t> account_id = read_optional_integer_argument(call, "accountId");
  std::vector<store::Person> people;
  // A view into `text`, which must therefore stay unchanged while `typed` is in use. A blank query
  // suggests nobody and doesn't touch the store.
  const std::string_view typed = core::trim_white_space(text);
  if (!typed.empty()) {
    std::vector<store::Person> candidates;
    {
      auto reader = state.reader.lock();
      candidates = store::contacts_matching(*reader, typed, account_id, kSuggestionCandidates);
    }
    for (store::Person& candidate : candidates) {
      // Candidates are taken in the store's order, so stopping at six keeps the first ones that
      // pass the filter.
      if (people.size() == kSuggestions) break;
      if (is_automatic_sender(candidate.email)) continue;
      people.push_back(std::move(candidate));
    }
  }
  std::string out;
  core::json::Writer writer(out);
  store::write_people_json(writer, people);
  co_return out;
}

}  // namespace envelark::app

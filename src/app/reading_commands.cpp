// Conversation lists, the conversation view, the folder list, search and recipient suggestions.
#include "app/reading_commands.h"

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
#include "mail-store/lookups.h"
#include "mail-store/message_detail.h"
#include "mail-store/search.h"

namespace envelark::app {

namespace {

// Answers the page's reading commands. They take their arguments first, query the store in a short
// block that holds the reader lock, and build the JSON reply once the lock is gone. Lists and
// search share one row format through serialize_conversation_rows, while a conversation's messages
// go through write_message. A list continues from the cursor the page sends, and this size is the
// limit passed for both lists and search results.
constexpr std::uint32_t kPageSize = 100;

// Absent or null: the first page. Otherwise exactly [lastAt, id], both signed 64-bit.
std::optional<store::ListPosition> read_cursor(const Call& call, std::string_view key) {
  const Json* value = call.find(key);
  if (!value || value->is_null()) return std::nullopt;
  // The value readers do not know which argument they are reading, so their complaints are caught
  // here and refused under the argument's key.
  try {
    const Json::Array& pair = json_to_array(*value);
    // The length must be settled before the two elements are indexed; [5] is refused with "invalid
    // length 1, expected a tuple of size 2".
    if (pair.size() != 2)
      throw JsonReadError(
          fmt::format("invalid length {}, expected a tuple of size 2", pair.size()));
    return store::ListPosition{json_to_i64(pair[0]), json_to_i64(pair[1])};
  } catch (const JsonReadError& error) {
    // This call must not return, as the function has no result to give after it.
    call.refuse(key, error.what());
  }
}

constexpr std::string_view tier_text(store::SafetyTier tier) {
  switch (tier) {
    case store::SafetyTier::Clean: return "clean";
    case store::SafetyTier::Caution: return "caution";
    case store::SafetyTier::Danger: return "danger";
  }
  // A value outside the named tiers is written as "caution", so it does not pass for "clean".
  return "caution";
}

// Builds one object member by member. key() writes a name and gives back the string to which the
// value must be appended, so exactly one value has to follow before the next member is started.
void write_message(const store::MessageDetail& message, std::string& out) {
  JsonObject object(out);
  object.i64("id", message.id);
  json_write_address(message.from, object.key("from"));
  json_write_address_list(message.to, object.key("to"));
  json_write_address_list(message.cc, object.key("cc"));
  object.text("subject", message.subject)
      .text("snippet", message.snippet)
      .i64("sentAt", message.sent_at)
      .boolean("unread", message.unread)
      .boolean("flagged", message.flagged)
      .boolean("hasAttachments", message.has_attachments)
      .optional_text("bodyText", message.body_text)
      .optional_text("bodyHtml", message.body_html);
  // Each attachment is an object of its own, ended before the array goes on.
  json_write_array(object.key("attachments"), message.attachments,
                   [](const store::AttachmentInfo& attachment, std::string& out) {
                     JsonObject(out)
                         .i64("id", attachment.id)
                         .text("name", attachment.name)
                         .text("mimeType", attachment.mime_type)
                         .i64("size", attachment.size)
                         .optional_text("contentId", attachment.content_id)
                         .end();
                   });
  object.optional_text("maskedFor", message.masked_for);
  std::string& safety = object.key("safety");
  if (message.safety) {
    // The nested object writes into the same place as the value of "safety", so it must be ended
    // before the outer object is used again.
    JsonObject verdict(safety);
    verdict.text("tier", tier_text(message.safety->tier)).i64("score", message.safety->score);
    core::json::append_string_list(verdict.key("reasons"), message.safety->reasons);
    json_write_array(verdict.key("linkChecks"), message.safety->link_checks,
                     [](const safety::LinkCheck& check, std::string& out) {
                       JsonObject(out)
                           .text("url", check.url)
                           .text("shown", check.shown)
                           .text("host", check.host)
                           .end();
                     });
    verdict.end();
  } else {
    // The name is already written, so a message without a verdict still needs a value here.
    safety += "null";
  }
  core::json::append_string_list(object.key("replyTo"), message.reply_to);
  object.optional_text("brand", message.brand);
  std::string& auth = object.key("auth");
  // A message without a recorded outcome gets null, not an object with empty members.
  if (message.auth) {
    JsonObject outcome(auth);
    outcome.text("outcome", message.auth->outcome);
    core::json::append_string_list(outcome.key("verified"), message.auth->verified);
    outcome.end();
  } else {
    auth += "null";
  }
  object.optional_text("listId", message.list_id);
  std::string& unsubscribe = object.key("unsubscribe");
  if (message.unsubscribe) {
    // Only the methods the list offers are named.
    JsonObject methods(unsubscribe);
    // A list that offers only a mail address gives an object with "mailto" alone; a record with no
    // method gives an empty object, which differs from the null of no record.
    if (message.unsubscribe->one_click) methods.text("oneClick", *message.unsubscribe->one_click);
    if (message.unsubscribe->mailto) methods.text("mailto", *message.unsubscribe->mailto);
    if (message.unsubscribe->web) methods.text("web", *message.unsubscribe->web);
    methods.end();
  } else {
    unsubscribe += "null";
  }
  object.optional_i64("unsubscribedAt", message.unsubscribed_at).end();
}

// Asking for 24 candidates to fill 6 places leaves room for 18 automatic senders to be dropped
// before the list runs short.
constexpr std::int64_t kSuggestionCandidates = 24;
constexpr std::size_t kSuggestions = 6;

}  // namespace

bool is_automatic_sender(std::string_view email) {
  // Only the part before the "@" is judged, so a domain's name cannot mark a sender; without an
  // "@" the whole text is taken.
  std::string_view local = email.substr(0, email.find('@'));
  std::string letters;
  for (char c : local) {
    char lower = core::ascii_lower(c);
    // Dropping punctuation lets one word cover many spellings: "No-Reply" and "no.reply" both
    // become "noreply".
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) letters += lower;
  }
  for (std::string_view word :
       {"noreply", "donotreply", "mailerdaemon", "postmaster", "bounce", "notification"}) {
    // A match anywhere is enough, so "bounces+17", reduced to "bounces17", counts as automatic
    // through "bounce".
    if (letters.find(word) != std::string::npos) return true;
  }
  return false;
}

asio::awaitable<std::string> list_conversations(const Call& call, AppState& state) {
  store::ListRequest request;
  request.view = read_view(call, "view");
  request.unread_only = read_flag_argument(call, "unreadOnly");
  // The arguments are read before the lock is taken, so a refused one does not hold up the reader.
  request.before = read_cursor(call, "before");
  request.limit = kPageSize;
  std::vector<store::ConversationRow> rows;
  {
    auto reader = state.reader.lock();
    rows = store::list_conversations_page(*reader, request);
  }
  co_return serialize_conversation_rows(rows);
}

asio::awaitable<std::string> get_conversation(const Call& call, AppState& state) {
  const std::int64_t id = read_integer_argument(call, "id");
  // Declared outside the block so that the messages outlast the lock and can be written after it.
  std::vector<store::MessageDetail> messages;
  {
    auto reader = state.reader.lock();
    messages = store::read_conversation(*reader, id);
  }
  std::string out;
  json_write_array(out, messages, write_message);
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
  json_write_array(out, folders, [](const store::Folder& folder, std::string& out) {
    // The object is a temporary, begun and ended within this one statement for each folder.
    JsonObject(out)
        .i64("id", folder.id)
        .i64("accountId", folder.account_id)
        .text("remoteId", folder.remote_id)
        .text("role", store::role_name(folder.role))
        .text("name", folder.name)
        .i64("unread", folder.unread)
        .end();
  });
  co_return out;
}

asio::awaitable<std::string> search(const Call& call, AppState& state) {
  const std::string text = read_text_argument(call, "query");
  const store::SearchQuery query = store::parse_search_query(text);
  // These two can stand without any words to match, so a search for unread mail alone is still
  // carried out.
  const bool filtered = query.has_attachment || query.unread_only;
  std::vector<store::ConversationRow> rows;
  // With neither words nor a filter the store is not asked, and the reply is written from no rows.
  if (!query.match.empty() || filtered) {
    auto reader = state.reader.lock();
    // The first number passed is 6,000 (100 × 60) with a filter and 800 (100 × 8) without; the
    // last stays at 100. Widening the page size first makes the product 64-bit.
    rows = store::search_conversations(*reader, query,
                                       std::int64_t{kPageSize} * (filtered ? 60 : 8), kPageSize);
  }
  co_return serialize_conversation_rows(rows);
}

asio::awaitable<std::string> suggest_people(const Call& call, AppState& state) {
  const std::string text = read_text_argument(call, "query");
  const std::optional<std::int64_t> account_id = read_optional_integer_argument(call, "accountId");
  std::vector<store::Person> people;
  const std::string_view typed = core::trim_white_space(text);
  // A query of white space alone suggests nobody and does not take the lock.
  if (!typed.empty()) {
    std::vector<store::Person> candidates;
    {
      auto reader = state.reader.lock();
      candidates = store::contacts_matching(*reader, typed, account_id, kSuggestionCandidates);
    }
    // Filtering happens after the lock is released and keeps the store's order, so the first six
    // candidates that are not automatic senders are suggested.
    for (store::Person& candidate : candidates) {
      // Checked before each candidate, so the list stops at six even when more would qualify.
      if (people.size() == kSuggestions) break;
      if (is_automatic_sender(candidate.email)) continue;
      people.push_back(std::move(candidate));
    }
  }
  std::string out;
  json_write_address_list(people, out);
  co_return out;
}

}  // namespace envelark::app

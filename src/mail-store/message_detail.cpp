// Reading a conversation's messages for the reader pane.
#include "mail-store/message_detail.h"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "mail-store/conversations.h"
#include "mail-store/json_columns.h"

namespace envelark::store {

namespace {

// A member of the message's stored facts, or NULL; facts that are not valid JSON read as
// having no members, so one damaged row cannot make the whole conversation unreadable.
std::string fact(std::string_view path) {
  return fmt::format("CASE WHEN json_valid(s.facts) THEN json_extract(s.facts, '{}') END", path);
}

// The main statement: every message of the conversation with its body, verdict, facts
// members, brand, unsubscribe data and the time the user left the sender's list.
const std::string& detail_sql() {
  static const std::string sql = fmt::format(
      "SELECT m.id, m.from_name, m.from_email, m.to_json, m.cc_json, m.subject, m.snippet, "
      "m.sent_at, m.unread, m.flagged, m.has_attachments, b.text, b.sanitised_html, "
      "s.tier, s.score, s.reasons, s.link_checks, "
      "CASE WHEN json_valid(s.facts) THEN (SELECT l.domain FROM sender_logos l "
      "WHERE l.domain = {} AND {}) END, "
      "{}, {}, {}, m.unsubscribe, u.at "
      "FROM messages m LEFT JOIN bodies b ON b.message_id = m.id "
      "LEFT JOIN safety s ON s.message_id = m.id "
      "LEFT JOIN unsubscribed u ON u.sender = lower(m.from_email) "
      "WHERE m.conversation_id = ?1 ORDER BY m.sent_at, m.id",
      kSenderDomain, kBrandCondition, fact("$.auth.outcome"), fact("$.auth.passed"),
      fact("$.list_id"));
  return sql;
}

// A value taken out of stored JSON: text, or absent for NULL and any other type.
std::optional<std::string> json_text(const Statement& row, int column) {
  if (sqlite3_column_type(row.raw(), column) == SQLITE_TEXT) return row.column_text(column);
  return std::nullopt;
}

MessageDetail read_message_detail_row(const Statement& row) {
  MessageDetail detail;
  if (!row.is_null(13)) {
    SafetySummary safety;
    safety.tier = tier_from_stored(row.column_text(13));
    safety.score = row.column_int(14);
    safety.reasons = read_string_list_json(row.column_text(15));
    safety.link_checks = read_link_checks_json(row.column_text(16));
    detail.safety = std::move(safety);
  }
  detail.id = row.column_int(0);
  detail.from = Person{row.column_opt_text(1), row.column_text(2)};
  detail.to = read_person_list_json(row.column_text(3));
  detail.cc = read_person_list_json(row.column_text(4));
  detail.subject = row.column_text(5);
  detail.snippet = row.column_text(6);
  detail.sent_at = row.column_int(7);
  detail.unread = row.column_bool(8);
  detail.flagged = row.column_bool(9);
  detail.has_attachments = row.column_bool(10);
  detail.body_text = row.column_opt_text(11);
  detail.body_html = row.column_opt_text(12);
  detail.brand = row.column_opt_text(17);
  if (auto outcome = json_text(row, 18)) {
    auto passed = json_text(row, 19);
    detail.auth = AuthSummary{std::move(*outcome),
                              passed ? read_string_list_json(*passed) : std::vector<std::string>{}};
  }
  detail.list_id = json_text(row, 20);
  detail.unsubscribe = read_unsubscribe_json(row.column_opt_text(21));
  detail.unsubscribed_at = row.column_opt_int(22);
  return detail;
}

// The reply-to addresses in the message's facts, in their order; empty when there is no
// verdict, the facts are unreadable, or an element is not an address text.
std::vector<std::string> read_reply_to(Connection& connection, std::int64_t message_id) {
  Statement select = connection.cached(
      "SELECT value, type FROM safety s, "
      "json_each(CASE WHEN json_valid(s.facts) THEN s.facts ELSE '{}' END, '$.reply_to') "
      "WHERE s.message_id = ?1");
  select.bind(1, message_id);
  std::vector<std::string> addresses;
  while (select.step()) {
    if (select.column_text(1) != "text") return {};
    addresses.push_back(select.column_text(0));
  }
  return addresses;
}

// Every message's attachments, by id, in one statement: attachments have no index by message,
// so each look-up reads the whole table, and one read per conversation keeps a long thread as
// quick as a short one.
void read_attachments(Connection& connection, std::int64_t conversation_id,
                      std::vector<MessageDetail>& details) {
  Statement select = connection.cached(
      "SELECT message_id, id, name, mime_type, size, content_id FROM attachments "
      "WHERE message_id IN (SELECT id FROM messages WHERE conversation_id = ?1) ORDER BY id");
  select.bind(1, conversation_id);
  while (select.step()) {
    std::int64_t message_id = select.column_int(0);
    auto detail = std::find_if(details.begin(), details.end(),
                               [&](const MessageDetail& d) { return d.id == message_id; });
    if (detail == details.end()) continue;  // a message that arrived after the main read
    detail->attachments.push_back({select.column_int(1), select.column_text(2),
                                   select.column_text(3), select.column_int(4),
                                   select.column_opt_text(5)});
  }
}

// What the first recipient that is one of the account's masked addresses is for (To before
// Cc): its description, or the site it was made for when the description is empty.
std::optional<std::string> read_masked_for(Connection& connection, const MessageDetail& detail) {
  Statement select = connection.cached(
      "SELECT ma.description, ma.for_domain FROM masked_addresses ma "
      "JOIN messages m ON m.account_id = ma.account_id WHERE m.id = ?1 AND ma.email = ?2 LIMIT 1");
  for (const auto* list : {&detail.to, &detail.cc}) {
    for (const Person& person : *list) {
      select.reset();
      select.bind_all(detail.id, person.email);
      if (!select.step()) continue;
      std::string description = select.column_text(0);
      return description.empty() ? select.column_text(1) : description;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<MessageDetail> read_conversation(Connection& connection, std::int64_t conversation_id) {
  std::vector<MessageDetail> details;
  {
    Statement select = connection.cached(detail_sql());
    select.bind(1, conversation_id);
    while (select.step()) details.push_back(read_message_detail_row(select));
  }
  for (MessageDetail& detail : details) {
    detail.reply_to = read_reply_to(connection, detail.id);
    detail.masked_for = read_masked_for(connection, detail);
  }
  read_attachments(connection, conversation_id, details);
  return details;
}

std::optional<std::pair<std::int64_t, std::int64_t>> message_account_and_conversation(
    Connection& connection, std::int64_t message_id) {
  Statement select =
      connection.cached("SELECT account_id, conversation_id FROM messages WHERE id = ?1");
  select.bind(1, message_id);
  if (!select.step()) return std::nullopt;
  return std::pair{select.column_int(0), select.column_int(1)};
}

std::optional<MessageOrigin> message_origin(Connection& connection, std::int64_t message_id) {
  Statement select =
      connection.cached("SELECT account_id, remote_id, subject FROM messages WHERE id = ?1");
  select.bind(1, message_id);
  if (!select.step()) return std::nullopt;
  return MessageOrigin{select.column_int(0), select.column_text(1), select.column_text(2)};
}

std::optional<ListMessageRow> list_message_row(Connection& connection, std::int64_t message_id) {
  Statement select = connection.cached(
      "SELECT m.account_id, m.from_email, m.to_json, m.unsubscribe, s.tier FROM messages m "
      "LEFT JOIN safety s ON s.message_id = m.id WHERE m.id = ?1");
  select.bind(1, message_id);
  if (!select.step()) return std::nullopt;
  return ListMessageRow{
      select.column_int(0), select.column_text(1), read_person_list_json(select.column_text(2)),
      read_unsubscribe_json(select.column_opt_text(3)), select.column_opt_text(4)};
}

void record_unsubscribed(Connection& connection, std::string_view sender, std::int64_t at) {
  connection
      .cached(
          "INSERT INTO unsubscribed (sender, at) VALUES (lower(?1), ?2) "
          "ON CONFLICT (sender) DO UPDATE SET at = excluded.at")
      .bind_all(sender, at)
      .run();
}
}  // namespace envelark::store

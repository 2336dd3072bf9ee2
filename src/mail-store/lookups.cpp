// Sync bookkeeping and look-ups.
#include "mail-store/lookups.h"

#include <sqlite3.h>

#include <unordered_set>

#include <fmt/format.h>

#include "mail-store/json_columns.h"
#include "mail-store/queue.h"

namespace envelark::store {

// Answers small questions about accounts, conversations, messages and contacts with one SQL
// statement each, and writes the sync positions of an account. A few functions build on others:
// move_conversation_messages finds the account through get_conversation_account, checks both
// folders against it and hands the write to change_message_folders. An unknown id is not treated
// alike everywhere: some readers throw the no-rows error, others return none, an empty result or
// false.
std::optional<std::string> get_sync_state(Connection& connection, std::int64_t account_id) {
  Statement select = connection.cached("SELECT sync_state FROM accounts WHERE id = ?1");
  select.bind(1, account_id);
  if (!select.step()) throw no_rows_error();
  return select.column_opt_text(0);
}

// Unlike get_sync_state this does not throw for an unknown account, so the returned count is the
// only sign that nothing was written.
std::int64_t set_sync_state(Connection& connection, std::int64_t account_id,
                            const std::optional<std::string>& state) {
  Statement update = connection.cached("UPDATE accounts SET sync_state = ?2 WHERE id = ?1");
  update.bind_all(account_id, state).run();
  return connection.changes();
}

std::optional<FirstSyncPosition> get_first_sync_position(Connection& connection,
                                                         std::int64_t account_id) {
  Statement select =
      connection.cached("SELECT first_sync_position, first_sync_after FROM accounts WHERE id = ?1");
  select.bind(1, account_id);
  // A missing account throws, while an account with a NULL position returns none; callers can tell
  // the two apart.
  if (!select.step()) throw no_rows_error();
  auto position = select.column_opt_text(0);
  if (!position) return std::nullopt;
  return FirstSyncPosition{std::move(*position), select.column_opt_text(1)};
}

std::int64_t set_first_sync_position(Connection& connection, std::int64_t account_id,
                                     const std::optional<std::string>& position,
                                     const std::optional<std::string>& after) {
  // One statement sets both columns, so a reader never sees a new position beside the old `after`.
  Statement update = connection.cached(
      "UPDATE accounts SET first_sync_position = ?2, first_sync_after = ?3 WHERE id = ?1");
  update.bind_all(account_id, position, after).run();
  return connection.changes();
}

// Works in two passes: the stored ids are checked against the listing, then the listing against
// the stored ids. With a, b and c stored and c, d, d listed, the first pass reports a and b as
// vanished and keeps c, and the second reports d once as unstored.
ListingComparison compare_with_listing(Connection& connection, std::int64_t account_id,
                                       std::span<const std::string> present,
                                       EmptyListMeans when_empty) {
  ListingComparison compared;
  // Returning both lists empty is exact for `unstored` too, as an empty listing has nothing the
  // store could lack.
  if (present.empty() && when_empty == EmptyListMeans::NothingKnown) return compared;
  // The set holds views into the strings of `present`, which must stay unchanged until the
  // function returns.
  std::unordered_set<std::string_view> listed(present.begin(), present.end());
  std::unordered_set<std::string> stored;
  Statement select = connection.cached("SELECT remote_id FROM messages WHERE account_id = ?1");
  select.bind(1, account_id);
  while (select.step()) {
    std::string remote_id = select.column_text(0);
    if (!listed.contains(remote_id)) {
      compared.vanished.push_back(std::move(remote_id));
    } else {
      stored.insert(std::move(remote_id));
    }
  }
  for (const std::string& remote_id : present) {
    // The insert does two jobs: it fails for an id the store has and for one already reported, so
    // duplicates in the listing need no second set.
    if (stored.insert(remote_id).second) compared.unstored.push_back(remote_id);
  }
  return compared;
}

std::int64_t get_conversation_account(Connection& connection, std::int64_t conversation_id) {
  Statement select = connection.cached("SELECT account_id FROM conversations WHERE id = ?1");
  select.bind(1, conversation_id);
  if (!select.step()) throw no_rows_error();
  return select.column_int(0);
}

std::vector<std::string> conversation_remote_ids(Connection& connection,
                                                 RemoteIdSelection selection,
                                                 std::int64_t conversation_id) {
  std::string_view sql;
  switch (selection) {
    case RemoteIdSelection::Unread:
      sql = "SELECT remote_id FROM messages WHERE conversation_id = ?1 AND unread <> 0";
      break;
    case RemoteIdSelection::Read:
      sql = "SELECT remote_id FROM messages WHERE conversation_id = ?1 AND unread = 0";
      break;
    case RemoteIdSelection::Flagged:
      sql = "SELECT remote_id FROM messages WHERE conversation_id = ?1 AND flagged <> 0";
      break;
    case RemoteIdSelection::Newest:
      // The order matches get_thread_references, so flagging a conversation and replying to it
      // pick the same message, also when two were sent in the same second.
      sql =
          "SELECT remote_id FROM messages WHERE conversation_id = ?1 "
          "ORDER BY sent_at DESC, id DESC LIMIT 1";
      break;
  }
  Statement select = connection.cached(sql);
  select.bind(1, conversation_id);
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.column_text(0));
  return ids;
}

Moved move_conversation_messages(Connection& connection, std::int64_t conversation_id,
                                 std::int64_t from, std::int64_t to) {
  std::int64_t account = get_conversation_account(connection, conversation_id);
  // Both folders are checked before anything is written, so a refused move leaves no half-done
  // change and no queued operation.
  for (std::int64_t folder : {from, to}) {
    if (get_folder_account(connection, folder) != account)
      throw DbError(SQLITE_CONSTRAINT, fmt::format("folder {} belongs to another account", folder));
  }
  Moved moved{{}, from, to};
  {
    // The ids are gathered in full, and the select goes out of scope, before the write changes the
    // message_folders rows it reads.
    Statement select = connection.cached(
        "SELECT m.id FROM messages m JOIN message_folders mf ON mf.message_id = m.id "
        "WHERE m.conversation_id = ?1 AND mf.folder_id = ?2");
    select.bind_all(conversation_id, from);
    while (select.step()) moved.message_ids.push_back(select.column_int(0));
  }
  // The list may be empty when nothing is in `from`; the record returned then has no messages to
  // undo.
  change_message_folders(connection, moved.message_ids, from, to);
  return moved;
}

ThreadReferences get_thread_references(Connection& connection, std::int64_t conversation_id) {
  Statement select = connection.cached(
      "SELECT rfc_id, rfc_references FROM messages WHERE conversation_id = ?1 "
      "ORDER BY sent_at DESC, id DESC LIMIT 1");
  select.bind(1, conversation_id);
  ThreadReferences result;
  // An unknown conversation gives empty lists, not an error.
  if (!select.step()) return result;
  auto rfc_id = select.column_opt_text(0);
  result.references = read_string_list_json(select.column_text(1));
  if (rfc_id) {
    // A reply's references are its parent's references followed by the parent's own id: parent a@x
    // with references x, y gives x, y, a@x. The id is copied here first because the next line
    // moves it away; swapping the two would put an empty id in in_reply_to.
    result.in_reply_to.push_back(*rfc_id);
    result.references.push_back(std::move(*rfc_id));
  }
  return result;
}

std::optional<AttachmentBlob> get_attachment_blob(Connection& connection,
                                                  std::int64_t attachment_id) {
  Statement select = connection.cached(
      "SELECT m.account_id, a.blob_ref, a.name, a.mime_type FROM attachments a "
      "JOIN messages m ON m.id = a.message_id WHERE a.id = ?1");
  select.bind(1, attachment_id);
  if (!select.step()) return std::nullopt;
  AttachmentBlob blob{select.column_int(0), select.column_text(1), select.column_text(2),
                      select.column_text(3)};
  // The throw keeps a damaged row apart from an unknown id, which has already returned none above.
  if (blob.blob_ref.empty())
    throw DbError(SQLITE_MISMATCH, "the database holds an attachment without its part reference");
  return blob;
}

std::vector<DatedMessage> older_messages_page(
    Connection& connection, std::int64_t account_id, bool only_cleaned,
    std::optional<std::pair<std::int64_t, std::int64_t>> before) {
  // The greatest value in both places stands for "no lower bound yet", so the first page runs the
  // same statement as the later ones.
  constexpr std::int64_t kNewest = INT64_MAX;
  auto [sent_at, id] = before.value_or(std::pair{kNewest, kNewest});
  // The pair (sent_at, id) is compared as a whole: sent_at first, then id among equal times. A
  // page that ends between two messages of the same second therefore goes on with the other one,
  // neither skipping nor repeating it. The ORDER BY must use the same pair. The LEFT JOIN keeps
  // messages without a bodies row, which only the only_cleaned condition may drop.
  Statement select = connection.cached(
      "SELECT m.sent_at, m.id, m.remote_id FROM messages m "
      "LEFT JOIN bodies b ON b.message_id = m.id "
      "WHERE m.account_id = ?1 AND (m.sent_at, m.id) < (?2, ?3) "
      "AND (?5 = 0 OR b.sanitised_html IS NOT NULL) "
      "ORDER BY m.sent_at DESC, m.id DESC LIMIT ?4");
  select.bind_all(account_id, sent_at, id, static_cast<std::int64_t>(kOlderMessagesPage),
                  only_cleaned);
  std::vector<DatedMessage> page;
  while (select.step())
    page.push_back({select.column_int(0), select.column_int(1), select.column_text(2)});
  return page;
}

std::int64_t execute_sql(Connection& connection, std::string_view sql, std::string_view argument) {
  Statement statement = connection.prepare(sql);
  // SQLite reports the highest parameter number, not how often parameters occur: ?1 used twice
  // counts as one, and a lone ?2 counts as two and is refused. The check comes before the run, so
  // a refused statement changes nothing.
  int parameters = sqlite3_bind_parameter_count(statement.raw());
  if (parameters != 1)
    throw DbError(SQLITE_RANGE,
                  fmt::format("the statement has {} parameters, not one", parameters));
  statement.bind(1, argument).run();
  return connection.changes();
}

namespace {

// Makes typed text literal inside a LIKE pattern: 50%_a becomes 50\%\_a. The backslash is escaped
// as well, since the query names it as the escape character. Going byte by byte does not harm
// UTF-8, where these three bytes never occur inside a longer character.
std::string escape_like(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::vector<Person> contacts_matching(Connection& connection, std::string_view typed,
                                      std::optional<std::int64_t> account_id, std::int64_t limit) {
  // `matching` finds the addresses, each once; duplicates there would multiply the sums. The join
  // then brings in all contact rows of such an address, from every account and under every name,
  // so the score covers all mail with it: 2 sent and 3 received score 13 and beat 12 received.
  // Names from the given account win over newer ones from elsewhere. Without an account the
  // comparisons with ?4 are NULL, and COALESCE ranks everyone alike.
  Statement select = connection.cached(
      "WITH matching AS (\n"
      "SELECT DISTINCT email FROM contacts\n"
      "WHERE email LIKE ?1 ESCAPE '\\' OR name LIKE ?1 ESCAPE '\\' OR name LIKE ?2 ESCAPE '\\'\n"
      ")\n"
      "SELECT c.email,\n"
      "(SELECT named.name FROM contacts named\n"
      "WHERE named.email = c.email AND named.name IS NOT NULL\n"
      "ORDER BY named.account_id = ?4 DESC, named.last_at DESC LIMIT 1)\n"
      "FROM contacts c\n"
      "JOIN matching USING (email)\n"
      "GROUP BY c.email\n"
      "ORDER BY COALESCE(MAX(c.account_id = ?4), 0) DESC,\n"
      "SUM(c.sent_count) * 5 + SUM(c.received_count) DESC,\n"
      "MAX(c.last_at) DESC,\n"
      "c.email\n"
      "LIMIT ?3");
  const std::string escaped = escape_like(typed);
  // Typing "ann" gives "ann%" and "% ann%": Ann Lee and Mary Ann match, Joanna does not, as a
  // later word must follow a space. The values bind in order to ?1 to ?4.
  select.bind_all(escaped + "%", "% " + escaped + "%", limit, account_id);
  std::vector<Person> people;
  while (select.step()) people.push_back({select.column_opt_text(1), select.column_text(0)});
  return people;
}

// Senders are not grouped, so one who sent several of these messages appears several times.
std::vector<Person> sent_mail_senders(Connection& connection, std::int64_t account_id,
                                      std::int64_t limit) {
  Statement select = connection.cached(
      "SELECT m.from_email, m.from_name FROM messages m "
      "JOIN message_folders mf ON mf.message_id = m.id "
      "JOIN folders f ON f.id = mf.folder_id "
      "WHERE m.account_id = ?1 AND f.role = 'sent' ORDER BY m.sent_at DESC LIMIT ?2");
  select.bind_all(account_id, limit);
  std::vector<Person> senders;
  while (select.step()) senders.push_back({select.column_opt_text(1), select.column_text(0)});
  return senders;
}

std::optional<std::string> most_used_sent_name(Connection& connection, std::int64_t account_id) {
  // Names are counted by exact spelling, so Ann and Ann Lee compete with each other. NULL and
  // empty names are left out first, or they could win the count.
  Statement name = connection.cached(
      "SELECT m.from_name FROM messages m\n"
      "                 JOIN message_folders mf ON mf.message_id = m.id\n"
      "                 JOIN folders f ON f.id = mf.folder_id AND f.role = 'sent'\n"
      "                 WHERE m.account_id = ?1 AND m.from_name IS NOT NULL AND m.from_name <> ''\n"
      "                 GROUP BY m.from_name ORDER BY COUNT(*) DESC LIMIT 1");
  name.bind(1, account_id);
  if (!name.step()) return std::nullopt;
  return name.column_text(0);
}

std::vector<std::string> recent_sent_texts(Connection& connection, std::int64_t account_id,
                                           std::int64_t limit) {
  // SQLite's length counts characters of a text value, so a text of 20 is dropped and one of 21
  // kept. The filter runs before the LIMIT, so short texts do not use up places.
  Statement bodies = connection.cached(
      "SELECT b.text FROM messages m\n"
      "             JOIN bodies b ON b.message_id = m.id\n"
      "             JOIN message_folders mf ON mf.message_id = m.id\n"
      "             JOIN folders f ON f.id = mf.folder_id AND f.role = 'sent'\n"
      "             WHERE m.account_id = ?1 AND b.text IS NOT NULL AND length(b.text) > 20\n"
      "             ORDER BY m.sent_at DESC LIMIT ?2");
  bodies.bind_all(account_id, limit);
  std::vector<std::string> texts;
  while (bodies.step()) texts.push_back(bodies.column_text(0));
  return texts;
}

std::optional<NewMailRow> new_mail_row(Connection& connection, std::int64_t account_id,
                                       std::string_view remote_id) {
  // The folder and safety checks are EXISTS subqueries, not joins, so a message in several folders
  // still gives one row. The tier danger sets both verdict flags, caution only the last, and a
  // message with no safety row sets neither.
  Statement query = connection.cached(
      "SELECT m.sent_at, m.conversation_id, a.label, m.from_name, m.from_email, m.subject, "
      "m.snippet, m.unread, "
      "EXISTS (SELECT 1 FROM message_folders mf JOIN folders f ON f.id = mf.folder_id "
      "WHERE mf.message_id = m.id AND f.role = 'inbox'), "
      "EXISTS (SELECT 1 FROM safety s WHERE s.message_id = m.id AND s.tier = ?3), "
      "EXISTS (SELECT 1 FROM safety s WHERE s.message_id = m.id AND s.tier IN ('caution', ?3)) "
      "FROM messages m JOIN accounts a ON a.id = m.account_id "
      "WHERE m.account_id = ?1 AND m.remote_id = ?2");
  query.bind_all(account_id, remote_id, std::string_view("danger"));
  if (!query.step()) return std::nullopt;
  // The column numbers follow the SELECT list, so a column added in its middle shifts all those
  // after it.
  return NewMailRow{
      .sent_at = query.column_int(0),
      .conversation_id = query.column_int(1),
      .account_label = query.column_text(2),
      .from_name = query.column_opt_text(3),
      .from_email = query.column_text(4),
      .subject = query.column_text(5),
      .snippet = query.column_text(6),
      .unread = query.column_bool(7),
      .in_inbox = query.column_bool(8),
      .danger = query.column_bool(9),
      .caution_or_danger = query.column_bool(10),
  };
}

bool conversation_unread_in_inbox(Connection& connection, std::int64_t conversation_id) {
  // The two conditions are about the conversation, not one message: the unread message itself may
  // sit in a folder other than the inbox. Finding a row is the whole answer, and an unknown
  // conversation gives false.
  Statement check = connection.cached(
      "SELECT 1 FROM conversations c "
      "JOIN conversation_folders cf ON cf.conversation_id = c.id "
      "JOIN folders f ON f.id = cf.folder_id "
      "WHERE c.id = ?1 AND c.unread_count > 0 AND f.role = 'inbox' LIMIT 1");
  check.bind(1, conversation_id);
  return check.step();
}
}  // namespace envelark::store

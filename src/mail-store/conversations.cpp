// Conversation list pages, rows by id and the conversations of messages.
#include "mail-store/conversations.h"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "mail-store/search.h"

namespace envelark::store {

namespace {

// Stands in for a missing `before`: with the largest 64-bit value in both fields, the `<` in the
// page queries holds back no ordinary row, so the first page and the later ones share one
// statement text.
constexpr std::int64_t kNoPosition = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kUnreadFilter = "AND c.unread_count > 0";

// The brand of conversation `c`: judged on its newest message from the conversation's own
// sender only, so an older message never lends a logo to a newer one that doesn't earn it.
// Facts that are not valid JSON count as no verdict (no brand) rather than failing the page.
std::string brand_subquery() {
  // Both joins are LEFT so that the newest message is picked even when it has no verdict or logo;
  // inner joins would skip it and judge an older message instead. json_valid sits in the join
  // condition for the same reason: damaged facts leave every `s` column NULL, the comparison with
  // 'proven' is then NULL, and the CASE without ELSE gives NULL.
  return fmt::format(
      "(SELECT CASE WHEN {} THEN l.domain END FROM messages m "
      "LEFT JOIN safety s ON s.message_id = m.id AND json_valid(s.facts) "
      "LEFT JOIN sender_logos l ON l.domain = {} "
      "WHERE m.conversation_id = c.id AND m.from_email = c.from_email "
      "ORDER BY m.sent_at DESC, m.id DESC LIMIT 1)",
      kBrandCondition, kSenderDomain);
}

// A page statement's two texts, [0] without and [1] with the unread filter; `pattern` takes
// the column list and then the filter.
std::array<std::string, 2> with_and_without_unread(std::string_view pattern) {
  // The pattern is a run-time argument, so fmt can't check it at compile time: each pattern needs
  // exactly its two `{}` places in this order, and a malformed one throws on first use.
  return {fmt::format(fmt::runtime(pattern), conversation_columns(), ""),
          fmt::format(fmt::runtime(pattern), conversation_columns(), kUnreadFilter)};
}

ListPosition position_of(const ListRequest& request) {
  return request.before.value_or(ListPosition{kNoPosition, kNoPosition});
}

std::vector<ConversationRow> read_rows(Statement& statement) {
  std::vector<ConversationRow> rows;
  while (statement.step()) rows.push_back(read_conversation_row(statement));
  return rows;
}

std::vector<ConversationRow> flagged_page(Connection& connection, const ListRequest& request) {
  // Both texts are built on the first call and kept; `unread_only` picks one as index 0 or 1. The
  // row-value comparison breaks ties by id: after position (500, 9), the row (500, 7) still
  // qualifies while (500, 9) itself does not.
  static const auto texts = with_and_without_unread(
      "SELECT {} FROM conversations c WHERE c.flagged = 1 AND (c.last_at, c.id) < (?1, ?2) {} "
      "ORDER BY c.last_at DESC, c.id DESC LIMIT ?3");
  Statement select = connection.cached(texts[request.unread_only]);
  ListPosition position = position_of(request);
  select.bind_all(position.last_at, position.id, static_cast<std::int64_t>(request.limit));
  return read_rows(select);
}

std::vector<ConversationRow> role_page(Connection& connection, Role role,
                                       const ListRequest& request) {
  // The ids are collected first and the block ends the folder statement, so it is no longer
  // stepping when the page queries run.
  std::vector<std::int64_t> folders;
  {
    Statement select = connection.cached("SELECT id FROM folders WHERE role = ?1");
    select.bind(1, role_name(role));
    while (select.step()) folders.push_back(select.column_int(0));
  }
  std::vector<ConversationRow> rows;
  // Each folder is asked for a full page, because the newest rows may all be in one of them. With
  // a limit of 100 and two folders, up to 200 rows are read and at most 100 kept; those cut off
  // lie after the last kept row and come back on the next page.
  for (std::int64_t folder : folders) {
    auto page = list_conversations_query(connection, folder, request);
    rows.insert(rows.end(), std::make_move_iterator(page.begin()),
                std::make_move_iterator(page.end()));
  }
  // Repeats the order of the SQL pages, last_at and then id, both descending. The id must take
  // part: with last_at alone, another conversation of the same time could stand between two
  // copies, and std::unique removes only neighbours.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.last_at != b.last_at ? a.last_at > b.last_at : a.id > b.id;
  });
  // A conversation linked to two folders of the role came back twice; the sort put the copies
  // side by side.
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.id == b.id; }),
             rows.end());
  // The cut has to follow the removal of copies. With a limit of 2 and rows A, A, B, cutting first
  // would leave A alone, a short page that a caller may take for the end of the list.
  if (rows.size() > request.limit) rows.resize(request.limit);
  return rows;
}

}  // namespace

const std::string& conversation_columns() {
  // The columns carry the prefix `c.` and the brand subquery refers to `c` too, so a query using
  // them must give conversations that alias. Their order is fixed by the indexes in
  // `read_conversation_row`; the brand comes last, as column 11.
  static const std::string columns = fmt::format(
      "c.id, c.account_id, c.subject, c.snippet, c.from_name, c.from_email, c.last_at, "
      "c.message_count, c.unread_count, c.flagged, c.has_attachments, {}",
      brand_subquery());
  return columns;
}

ConversationRow read_conversation_row(const Statement& row) {
  ConversationRow result;
  result.id = row.column_int(0);
  result.account_id = row.column_int(1);
  result.subject = row.column_text(2);
  result.snippet = row.column_text(3);
  // The sender's name and the brand are the two columns where NULL is an ordinary value, hence the
  // optional reads; a NULL in one of the others throws.
  result.from = Person{row.column_opt_text(4), row.column_text(5)};
  result.last_at = row.column_int(6);
  result.message_count = row.column_int(7);
  result.unread_count = row.column_int(8);
  result.flagged = row.column_bool(9);
  result.has_attachments = row.column_bool(10);
  result.brand = row.column_opt_text(11);
  return result;
}

std::vector<ConversationRow> list_conversations_query(Connection& connection,
                                                      std::int64_t folder_id,
                                                      const ListRequest& request) {
  // Position and order use the folder link's last_at, while the row handed back carries the
  // conversation's. The two have to agree, since callers build the next `before` from the row. The
  // unread filter looks at the conversation's count, not at the messages in this folder.
  static const auto texts = with_and_without_unread(
      "SELECT {} FROM conversation_folders cf JOIN conversations c ON c.id = cf.conversation_id "
      "WHERE cf.folder_id = ?1 AND (cf.last_at, cf.conversation_id) < (?2, ?3) {} "
      "ORDER BY cf.last_at DESC, cf.conversation_id DESC LIMIT ?4");
  Statement select = connection.cached(texts[request.unread_only]);
  ListPosition position = position_of(request);
  select.bind_all(folder_id, position.last_at, position.id,
                  static_cast<std::int64_t>(request.limit));
  return read_rows(select);
}

std::vector<ConversationRow> list_conversations_page(Connection& connection,
                                                     const ListRequest& request) {
  if (const auto* folder = std::get_if<FolderView>(&request.view))
    return list_conversations_query(connection, folder->id, request);
  if (const auto* role = std::get_if<RoleView>(&request.view))
    return role_page(connection, role->role, request);
  // Reached by a view that is neither a folder nor a role, which makes flagged the fallback: a new
  // kind of view needs its own branch above.
  return flagged_page(connection, request);
}

std::vector<ConversationRow> read_conversation_by_id(Connection& connection,
                                                     std::span<const std::int64_t> ids) {
  Statement select = connection.cached(
      fmt::format("SELECT {} FROM conversations c WHERE c.id = ?1", conversation_columns()));
  std::vector<ConversationRow> rows;
  for (std::int64_t id : ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the bind on each round. An id given twice yields its row twice.
    select.reset();
    select.bind(1, id);
    if (select.step()) rows.push_back(read_conversation_row(select));
  }
  return rows;
}

std::vector<std::int64_t> conversations_of_messages(Connection& connection,
                                                    std::span<const std::int64_t> message_ids) {
  Statement select = connection.cached("SELECT conversation_id FROM messages WHERE id = ?1");
  std::vector<std::int64_t> conversations;
  for (std::int64_t id : message_ids) {
    select.reset();
    select.bind(1, id);
    if (!select.step()) continue;
    std::int64_t conversation = select.column_int(0);
    // A linear search keeps the order of first appearance without a second container: messages of
    // conversations 9, 4, 9 give 9, 4. The cost grows with messages times distinct conversations,
    // which suits short lists.
    if (std::find(conversations.begin(), conversations.end(), conversation) == conversations.end())
      conversations.push_back(conversation);
  }
  return conversations;
}

namespace {

// The full-text statement (the newest `budget` hits, grouped by conversation, newest match
// first) or, without search words, the filters alone by last_at.
std::string search_sql(bool full_text, bool has_attachment, bool unread) {
  // Each filter starts with AND, so both statements below end their fixed part with `WHERE 1`,
  // which stays valid SQL with no filter, one or two.
  std::string filter;
  if (has_attachment) filter += " AND c.has_attachments";
  if (unread) filter += " AND c.unread_count > 0";
  if (full_text) {
    // The budget limits the hits before the filters apply, so a search can return few rows or none
    // although older matches would pass: if the newest `budget` hits are all in read
    // conversations, the unread filter leaves nothing. Grouping folds several hits into one row,
    // placed by its highest key.
    return "WITH hits AS (\nSELECT rowid AS key FROM messages_fts\nWHERE messages_fts MATCH ?1\n"
           "ORDER BY rowid DESC\nLIMIT ?2\n)\nSELECT " +
           conversation_columns() +
           "\nFROM hits\nJOIN messages m ON m.search_key = hits.key\n"
           "JOIN conversations c ON c.id = m.conversation_id\nWHERE 1 " +
           filter + "\nGROUP BY c.id\nORDER BY MAX(hits.key) DESC\nLIMIT ?3";
  }
  return fmt::format("SELECT {} FROM conversations c WHERE 1 {} ORDER BY c.last_at DESC LIMIT ?1",
                     conversation_columns(), filter);
}

// The eight statement texts, built once: index full_text * 4 + has_attachment * 2 + unread.
const std::string& cached_search_sql(bool full_text, bool has_attachment, bool unread) {
  static const std::array<std::string, 8> texts = [] {
    std::array<std::string, 8> all;
    // The bits of `i` have to mean the same as in the index computed below: 5 is 4 + 1, full text
    // with the unread filter and without the attachment filter.
    for (int i = 0; i < 8; ++i) all[i] = search_sql(i & 4, i & 2, i & 1);
    return all;
  }();
  return texts[(full_text ? 4 : 0) + (has_attachment ? 2 : 0) + (unread ? 1 : 0)];
}

}  // namespace

std::vector<ConversationRow> search_conversations(Connection& connection, const SearchQuery& query,
                                                  std::int64_t budget, std::int64_t limit) {
  // Whether `match` is empty decides both the text and the bindings, and the two must stay in
  // step: the full-text form takes three parameters, the other only the limit, so `budget` has no
  // effect there.
  const std::string& sql =
      cached_search_sql(!query.match.empty(), query.has_attachment, query.unread_only);
  Statement select = connection.cached(sql);
  if (!query.match.empty()) {
    select.bind_all(query.match, budget, limit);
  } else {
    select.bind(1, limit);
  }
  std::vector<ConversationRow> rows;
  while (select.step()) rows.push_back(read_conversation_row(select));
  return rows;
}

std::vector<std::int64_t> conversations_by_match_rank(Connection& connection,
                                                      std::string_view match, std::int64_t budget,
                                                      std::int64_t limit) {
  // FTS5 ranks a better match with a smaller number, so ascending order puts the best first and
  // MIN takes a conversation's best message: hits of -3.2 and -1.1 place it at -3.2. The budget
  // counts messages, so several hits in one conversation can leave fewer ids than `limit`.
  Statement select = connection.cached(
      "WITH hits AS (\n"
      "                 SELECT rowid AS key, rank AS score FROM messages_fts\n"
      "                 WHERE messages_fts MATCH ?1\n"
      "                 ORDER BY rank\n"
      "                 LIMIT ?2\n"
      "             )\n"
      "             SELECT c.id\n"
      "             FROM hits\n"
      "             JOIN messages m ON m.search_key = hits.key\n"
      "             JOIN conversations c ON c.id = m.conversation_id\n"
      "             WHERE 1 \n"
      "             GROUP BY c.id\n"
      "             ORDER BY MIN(hits.score)\n"
      "             LIMIT ?3");
  select.bind_all(match, budget, limit);
  std::vector<std::int64_t> ids;
  while (select.step()) ids.push_back(select.column_int(0));
  return ids;
}

}  // namespace envelark::store

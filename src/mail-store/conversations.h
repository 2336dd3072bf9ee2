// The read side of the message list: conversation rows one page at a time, newest first, and
// the look-ups that turn message ids into conversation rows.
//
// The list and search commands and search by meaning call these with the connection held;
// everything here only reads. Pages are keyset pages on (last_at, id), never offsets.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-store/connection.h"
#include "mail-store/records.h"

namespace envelark::store {

struct SearchQuery;

// The select list of every conversation query (the twelve columns that
// `read_conversation_row` reads), the brand subquery included. Built once per process.
const std::string& conversation_columns();

// Reads a row whose select list is `conversation_columns()`. A value of an unexpected storage
// type throws.
ConversationRow read_conversation_row(const Statement& row);

// One page of one folder, in its conversation_folders order: last_at, then id, both descending,
// strictly after `request.before`.
std::vector<ConversationRow> list_conversations_query(Connection& connection,
                                                      std::int64_t folder_id,
                                                      const ListRequest& request);

// One page of the request's view: a folder; a role across every folder of every account with
// that role (merged, copies of one conversation listed once, cut to the limit); or the flagged
// conversations of all accounts. An error in any folder of a role ends the whole page.
std::vector<ConversationRow> list_conversations_page(Connection& connection,
                                                     const ListRequest& request);

// The rows of these conversations in the given order; ids without a conversation are skipped.
std::vector<ConversationRow> read_conversation_by_id(Connection& connection,
                                                     std::span<const std::int64_t> ids);

// The search box's conversations: with search words, those of the newest `budget` matching
// messages, newest match first; without, by last_at. The query's filters apply either way, and
// at most `limit` rows come back.
std::vector<ConversationRow> search_conversations(Connection& connection, const SearchQuery& query,
                                                  std::int64_t budget, std::int64_t limit);

// The ids of the conversations of the `budget` best full-text matches of `match` (an FTS5
// expression), best first, at most `limit` of them.
std::vector<std::int64_t> conversations_by_match_rank(Connection& connection,
                                                      std::string_view match, std::int64_t budget,
                                                      std::int64_t limit);

// The distinct conversations of these messages, in order of first appearance; unknown message
// ids are skipped.
std::vector<std::int64_t> conversations_of_messages(Connection& connection,
                                                    std::span<const std::int64_t> message_ids);

// When a message's stored verdict lets its sender domain's logo stand for the sender: not
// danger, authentication proven, and a checked brand logo or a clean verdict. For queries
// with the message's safety row as `s` and the domain's logo row as `l`.
inline constexpr std::string_view kBrandCondition =
    "s.tier IS NOT 'danger' AND json_extract(s.facts, '$.auth.outcome') = 'proven' "
    "AND (l.kind = 'bimi' OR s.tier = 'clean')";
// The logo domain of message `m`: its sender address after the first "@", lower-cased.
inline constexpr std::string_view kSenderDomain =
    "lower(substr(m.from_email, instr(m.from_email, '@') + 1))";

}  // namespace envelark::store

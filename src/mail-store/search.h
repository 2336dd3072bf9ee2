// The search box's text turned into an FTS5 expression over `messages_fts` and two filters.
//
// Every word the user types ends up inside a quoted phrase, so FTS5 operators in the input
// (AND, OR, NOT, NEAR, parentheses, column filters, ^, -, *, :) are never syntax; only the forms
// built here are: the sender column filter `people : "…"*` and the trailing prefix mark.
// A pure function: it touches no database and cannot fail.
#pragma once
#include <string>
#include <string_view>

namespace envelark::store {

struct SearchQuery {
  std::string match;            // FTS5 expression; empty when the text holds no search term
  bool unread_only = false;     // the text held "is:unread"
  bool has_attachment = false;  // the text held "has:attachment"
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// Words are split at Unicode white space. "is:unread" and "has:attachment" (ASCII letters in any
// case) switch a filter on; "from:X" searches the people column for the prefix X; any other word
// is a phrase. The last term gets a prefix "*".
SearchQuery parse_search_query(std::string_view text);

// The text with every double quote doubled, as FTS5 and SQL string literals want.
std::string double_quotes(std::string_view text);

}  // namespace envelark::store

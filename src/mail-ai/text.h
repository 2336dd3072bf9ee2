// Plain text helpers of the AI features: a message body cut to the sender's own words, and a text
// shortened to a byte budget at a word boundary.
//
// Pure functions; any thread may call them. Lengths are bytes of UTF-8 and cuts fall only on
// character boundaries.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::ai {

// The sender's words of a plain body: everything from the signature separator, a quoted earlier
// or forwarded message, an "On … wrote:" line or a late "From:" header block on is dropped, lines
// quoted with ">" are left out, white space is tidied and blank lines run together into one.
std::string cut_quoted_text(std::string_view body);

// The text itself when it fits the budget; otherwise its longest prefix within the budget that
// ends before a white-space character in the second half, or the plain prefix when there is none.
std::string_view shorten_at_word(std::string_view text, std::size_t budget);

// The lines of a text split at line feeds, a carriage return before a line feed dropped with it;
// a final line feed starts no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The offset moved back to the start of the character it falls in.
std::size_t character_boundary_at_or_before(std::string_view text, std::size_t offset);

}  // namespace envelark::ai

// Folding names so that look-alike letters compare equal: confusable skeletons, display-name
// keys, code-point sequences and the script tests the look-alike checks rest on.
//
// Pure functions over ICU's Unicode data; any thread may call them.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::safety {

// lower(skeleton(lower(skeleton(text)))), where skeleton is the confusables fold (NFD, default
// ignorables removed, prototypes, NFD) and lower is full Unicode lower-casing. Two texts that
// look alike give the same result.
std::string confusable_skeleton(std::string_view text);

// A key that is equal for the same person's or brand's name however it is written (word order,
// case, separators, invisible characters, initials written apart or together, confusable
// letters); none for an address, for a name without a word of two or more letters and for a
// name made only of role words such as "Support Team".
std::optional<std::string> display_name_key(std::string_view name);

// The code points of the text in order (invalid UTF-8 as U+FFFD).
std::u32string to_char_vec(std::string_view text);

// The maximal runs of letters and numbers of the text, in order (case kept).
std::vector<std::string> alphanumeric_words(std::string_view text);

// One of the words that name a role rather than a person ("support", "noreply", ...); the word
// must already be lower case.
bool is_role_word(std::string_view word);

// Whether the code points share a script once Common and Inherited count for every script and
// Han, kana and Hangul count for the Chinese, Japanese and Korean writing systems they belong
// to. An empty sequence is single-script.
bool is_single_script(std::u32string_view text);

// Whether every code point belongs, by those augmented sets, wholly to one of the Chinese,
// Japanese or Korean writing systems.
bool is_east_asian_writing(std::u32string_view text);

}  // namespace envelark::safety

// Cleaning a message's HTML body for display, and its plain text for snippets and search.
//
// The cleaned HTML is what the store keeps and the message view shows; link checks read it.
// Pure functions that never fail; any thread may call them, several at once.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace envelark::safety {

// Identifies the cleaning rules; stored mail cleaned under another version is cleaned again.
inline constexpr std::string_view kCleaningVersion = "3.3";

// The HTML reduced to allowed elements and attributes (links and images only to http, https,
// mailto and cid addresses, no address holding a tab, a line break or "<", every link with
// rel="noopener noreferrer", styles filtered), with the filtered style sheets of its style
// elements put back as one style element in front.
// Attribute values are written in double quotes and every element but the void ones is closed.
std::string sanitise_html(std::string_view html);

// The text of the HTML on one line: scripts, style sheets and titles left out, words apart
// wherever markup stood, white space collapsed to single spaces, no space at either end.
std::string html_to_text(std::string_view html);

// The most bytes of a snippet, the line of a message's body that lists and notifications show.
inline constexpr std::size_t kSnippetLimit = 256;

// The snippet of a body part from its decoded content, on one line: at most kSnippetLimit bytes,
// cut on a character boundary and ending in "..." when cut. Plain text is taken as it stands,
// so "<" or "&lt;" in it is what its sender wrote; HTML is taken as its text, entities read.
// Only the start of a long part is converted.
std::string plain_text_snippet(std::string_view text);
std::string html_snippet(std::string_view html);

}  // namespace envelark::safety

// Reading the links of cleaned message HTML into a message's link facts: how many web links,
// which hosts, which hide their host behind a user name, and which show one site in their text
// while going to another.
//
// Reads only the output of `sanitise_html` (double-quoted attributes, closed links, five
// entities). Pure, never fails; any thread may call it.
#pragma once
#include <string>
#include <string_view>

#include "mail-safety/facts.h"

namespace envelark::safety {

// Identifies the link rules; stored facts made under another version are made again.
inline constexpr std::string_view kLinkCheckVersion = "6";

LinkFacts extract_links(std::string_view cleaned_html);

// Decodes "&nbsp;", "&lt;", "&gt;", "&quot;" and "&amp;", in that order, and no other entity.
// "&nbsp;" becomes U+00A0, the character a browser reads, so that a check's `url` equals the
// link's href as the message view sees it.
std::string decode_basic_entities(std::string_view text);

}  // namespace envelark::safety

// Reading DNS tag-list records (DMARC, BIMI) and deciding whether a DMARC record enforces its
// policy strictly enough for a brand logo to be shown.
//
// Pure; any thread may call them.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace envelark::safety {

// Pairs in record order: tags trimmed and ASCII lower case, values trimmed and otherwise as
// written. A lookup takes the first pair of a tag.
using TagList = std::vector<std::pair<std::string, std::string>>;

// None unless the first pair is "v" with exactly `version` ("DMARC1", "BIMI1").
std::optional<TagList> parse_tag_list(std::string_view record, std::string_view version);

// The first value of a tag, or none.
const std::string* find_tag(const TagList& tags, std::string_view tag);

// True when the record applies a reject or quarantine policy to all mail; `subdomain` when it
// was found at the registrable domain above the sender's own, which makes "sp" count too.
bool read_dmarc_policy(std::string_view record, bool subdomain);

}  // namespace envelark::safety

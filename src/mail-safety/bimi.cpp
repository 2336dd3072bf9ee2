// Tag lists split at ";" and "=", and the DMARC enforcement test.
#include "mail-safety/bimi.h"

#include "mail-core/unicode.h"

namespace envelark::safety {

std::optional<TagList> parse_tag_list(std::string_view record, std::string_view version) {
  TagList tags;
  std::size_t start = 0;
  // The bound includes the size, so a record ending in ";" gets one more turn with an empty piece.
  // For the 9 characters of "v=DMARC1;" the start goes 0, 9, 10 and the loop ends.
  while (start <= record.size()) {
    std::size_t end = record.find(';', start);
    if (end == std::string_view::npos) end = record.size();
    const std::string_view piece = record.substr(start, end - start);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      tags.emplace_back(core::ascii_lower(core::trim_white_space(piece.substr(0, eq))),
                        std::string(core::trim_white_space(piece.substr(eq + 1))));
    }
    start = end + 1;
  }
  // Pieces without "=" were skipped, so this tests the first pair kept. The tag name is already
  // lower case; the version must match exactly.
  if (tags.empty() || tags.front().first != "v" || tags.front().second != version)
    return std::nullopt;
  return tags;
}

// The pointer leads into `tags` and is valid only while that list lives unchanged.
const std::string* find_tag(const TagList& tags, std::string_view tag) {
  for (const auto& [t, value] : tags) {
    if (t == tag) return &value;
  }
  return nullptr;
}

bool read_dmarc_policy(std::string_view record, bool subdomain) {
  const std::optional<TagList> tags = parse_tag_list(record, "DMARC1");
  if (!tags) return false;
  const auto enforces = [&](std::string_view tag) {
    const std::string* value = find_tag(*tags, tag);
    if (!value) return false;
    const std::string policy = core::ascii_lower(*value);
    return policy == "reject" || policy == "quarantine";
  };
  // Compared as text: "100.0" or an empty value is refused, and an absent tag passes.
  if (const std::string* pct = find_tag(*tags, "pct"); pct && core::ascii_lower(*pct) != "100")
    return false;
  // Tested before "sp", so "sp=reject" can't make up for "p=none".
  if (!enforces("p")) return false;
  if (subdomain && find_tag(*tags, "sp")) return enforces("sp");
  return true;
}

}  // namespace envelark::safety

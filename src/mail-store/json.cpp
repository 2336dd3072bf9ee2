// Parsing the store's JSON texts with its own limit and wording.
#include "mail-store/json.h"

#include <fmt/format.h>

namespace envelark::store::json {

namespace {

// The store writes every text it reads; none nests anywhere near this.
constexpr std::size_t kMaxDepth = 64;

}  // namespace

std::optional<Node> parse(std::string_view text, std::string* error) {
  auto parsed = core::json::parse(text, kMaxDepth);
  if (parsed) return std::move(*parsed);
  if (error) {
    *error = parsed.error().too_deep ? fmt::format("nested deeper than {} levels", kMaxDepth)
                                     : parsed.error().message;
  }
  return std::nullopt;
}

}  // namespace envelark::store::json

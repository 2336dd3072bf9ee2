// The store's use of the shared JSON layer (internal to mail-store): its depth limit and the
// wording of a text that does not parse.
//
// Writing is through core::json::Writer, compact and in a fixed key order. Reading keeps an
// object's members in order and keeps repeated keys, so each reader decides what a repeat means
// (the lenient column readers and the strict operation payload reader differ there).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "mail-core/json.h"

namespace envelark::store::json {

using core::json::find;
using core::json::Lookup;
using core::json::Member;
using Node = core::json::Value;

// Exactly one JSON value, optionally surrounded by white space; none for anything else, with the
// reason in `error` when one is given. Nesting deeper than 64 levels is refused.
std::optional<Node> parse(std::string_view text, std::string* error = nullptr);

}  // namespace envelark::store::json

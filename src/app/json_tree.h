// The strict readers of command arguments over the shared order-keeping JSON tree (repeated
// names stay visible, so a reader can refuse what a map would silently merge), and the wording
// of the readers' complaints.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mail-core/json.h"

namespace envelark::app {

// The shared tree, under the names the readers here use.
using Json = core::json::Value;
using JsonMember = core::json::Member;

// A complaint of a JSON reader, worded like the readers of the page's records elsewhere.
class JsonReadError : public Error {
 public:
  explicit JsonReadError(const std::string& message) : Error(message, FailureCode::Unreadable) {}
};

// Parses one complete JSON text; nesting deeper than 128 is refused. Throws JsonReadError.
Json parse_json(std::string_view text);

// How a value is named in a complaint: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe_found(const Json& value);

[[noreturn]] void throw_invalid_type(const Json& found, std::string_view expected);
[[noreturn]] void throw_invalid_value(const Json& found, std::string_view expected);
[[noreturn]] void throw_missing_field(std::string_view name);
[[noreturn]] void throw_duplicate_field(std::string_view name);
[[noreturn]] void throw_unknown_variant(std::string_view given,
                                        std::initializer_list<std::string_view> variants);

// A floating-point number as the page's readers write it: the shortest text that reads back,
// whole numbers with ".0" (210.0).
std::string float_text(double v);

// Plain values, refused with the wording of their type ("i64", "u64", "f64", "a boolean",
// "a string", "a sequence").
std::int64_t json_to_i64(const Json& value);
std::uint64_t json_to_u64(const Json& value);
double json_to_f64(const Json& value);
bool json_to_bool(const Json& value);
std::string json_to_string(const Json& value);
const Json::Array& json_to_array(const Json& value);

// One field of a record: its name and what to do with its value.
struct FieldReader {
  std::string_view name;
  std::function<void(const Json& value)> read;
  bool required = true;  // an optional field that is absent is not read at all
};

// Reads a record named `what` ("struct Moved") from an object, whose fields may come in any
// order (other names ignored, a repeated one refused, each required unless marked otherwise),
// or from an array of the fields in order (optional ones may be left off the end).
void read_struct(const Json& value, std::string_view what,
                 std::initializer_list<FieldReader> fields);

// Reads an enumeration of plain names: a string, or an object of one member whose name is the
// variant and whose value is null.
std::size_t read_unit_variant(const Json& value, std::initializer_list<std::string_view> variants);

}  // namespace envelark::app

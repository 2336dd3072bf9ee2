// Parsing command arguments and the readers' wording of what they refuse.
#include "app/json_tree.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace envelark::app {

namespace {

// Turns JSON text into a tree and reads typed values out of it, throwing JsonReadError for what
// does not fit. The scalar readers go by which alternative a value holds, while read_struct hands
// members to callbacks and read_unit_variant maps a name to an index. Refusals go through the
// throw helpers, and those for a wrong type or value name what was found with describe_found,
// which relies on float_text and debug_quoted.
constexpr std::size_t kMaxDepth = 128;

// The text between quotes, escaped as a debugging print would.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Bytes are taken as unsigned, or those from 0x80 up could compare below 0x20 and UTF-8 text
  // would be escaped as controls.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

// The wording follows the count: one name stands alone, two are joined by "or", and three give
// "one of `a`, `b`, `c`".
std::string one_of(std::initializer_list<std::string_view> names) {
  std::string out;
  if (names.size() == 0) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", *names.begin());
  if (names.size() == 2) return fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  out = "one of ";
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("`{}`", name);
  }
  return out;
}

}  // namespace

std::string float_text(double v) {
  // Whole numbers below 1e16 take the fixed form, so 210 gives "210.0"; 1e16 itself falls through
  // to the shortest form, "1e+16".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16)
    return fmt::format("{:.1f}", v);
  std::string text = fmt::format("{}", v);
  // The "n" in the set keeps "inf" and "nan" from gaining a ".0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

Json parse_json(std::string_view text) {
  auto parsed = core::json::parse(text, kMaxDepth);
  if (parsed) return std::move(*parsed);
  const core::json::ParseError& error = parsed.error();
  if (error.too_deep) throw JsonReadError("recursion limit exceeded");
  if (error.message.empty()) throw JsonReadError("invalid JSON");
  // The library's text starts with its own prefix; keep what describes the input.
  std::string message = error.message;
  if (auto at = message.find("syntax error"); at != std::string::npos) message = message.substr(at);
  throw JsonReadError(fmt::format("{} at byte {}", message, error.position));
}

std::string describe_found(const Json& value) {
  return core::json::describe(value, float_text, debug_quoted);
}

void throw_invalid_type(const Json& found, std::string_view expected) {
  throw JsonReadError(
      fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

void throw_invalid_value(const Json& found, std::string_view expected) {
  throw JsonReadError(
      fmt::format("invalid value: {}, expected {}", describe_found(found), expected));
}

void throw_missing_field(std::string_view name) {
  throw JsonReadError(fmt::format("missing field `{}`", name));
}

void throw_duplicate_field(std::string_view name) {
  throw JsonReadError(fmt::format("duplicate field `{}`", name));
}

void throw_unknown_variant(std::string_view given,
                           std::initializer_list<std::string_view> variants) {
  throw JsonReadError(fmt::format("unknown variant `{}`, expected {}", given, one_of(variants)));
}

// An integer may be held as signed or unsigned. An unsigned 9223372036854775807 still fits, one
// more is an invalid value, and a double is an invalid type even when it is whole.
std::int64_t json_to_i64(const Json& value) {
  if (auto* v = std::get_if<std::int64_t>(&value.value)) return *v;
  if (auto* v = std::get_if<std::uint64_t>(&value.value)) {
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw_invalid_value(value, "i64");
    return static_cast<std::int64_t>(*v);
  }
  throw_invalid_type(value, "i64");
}

std::uint64_t json_to_u64(const Json& value) {
  if (auto* v = std::get_if<std::uint64_t>(&value.value)) return *v;
  // A number held as signed is refused without a look at its value.
  if (std::holds_alternative<std::int64_t>(value.value)) throw_invalid_value(value, "u64");
  throw_invalid_type(value, "u64");
}

double json_to_f64(const Json& value) {
  if (auto* v = std::get_if<double>(&value.value)) return *v;
  if (auto* v = std::get_if<std::int64_t>(&value.value)) return static_cast<double>(*v);
  // Integers above 2^53 may be rounded to the nearest double here.
  if (auto* v = std::get_if<std::uint64_t>(&value.value)) return static_cast<double>(*v);
  throw_invalid_type(value, "f64");
}

bool json_to_bool(const Json& value) {
  if (auto* v = std::get_if<bool>(&value.value)) return *v;
  throw_invalid_type(value, "a boolean");
}

std::string json_to_string(const Json& value) {
  if (auto* v = value.string()) return *v;
  throw_invalid_type(value, "a string");
}

// The reference points into the given value, which must outlive its use.
const Json::Array& json_to_array(const Json& value) {
  if (auto* v = value.array()) return *v;
  throw_invalid_type(value, "a sequence");
}

void read_struct(const Json& value, std::string_view what,
                 std::initializer_list<FieldReader> fields) {
  if (const Json::Array* array = value.array()) {
    std::size_t i = 0;
    for (const FieldReader& field : fields) {
      // The first absent optional field ends the reading, so optional fields belong at the end of
      // the list. With three fields and the last one optional, an array of two is accepted.
      if (i >= array->size() && !field.required) return;
      if (i >= array->size())
        throw JsonReadError(
            fmt::format("invalid length {}, expected {} with {} elements", i, what, fields.size()));
      // Callbacks run as the elements are met, so a later refusal can leave the caller's record
      // partly filled.
      field.read((*array)[i++]);
    }
    if (array->size() > fields.size())
      throw JsonReadError(
          fmt::format("invalid length {}, expected fewer elements in array", array->size()));
    return;
  }
  const Json::Object* object = value.object();
  if (!object) throw_invalid_type(value, what);
  // One flag for each field, in the order of the list; it serves both the duplicate check and the
  // search for missing fields.
  std::vector<bool> seen(fields.size(), false);
  for (const JsonMember& member : *object) {
    std::size_t i = 0;
    for (const FieldReader& field : fields) {
      if (field.name == member.name) {
        // Checked before the callback, so a repeated name is refused without its second value
        // being read.
        if (seen[i]) throw_duplicate_field(field.name);
        seen[i] = true;
        field.read(member.value);
        break;
      }
      ++i;
    }
  }
  std::size_t i = 0;
  for (const FieldReader& field : fields) {
    // The index advances in the first operand, so it moves on for optional fields too and stays in
    // step with the list.
    if (!seen[i++] && field.required) throw_missing_field(field.name);
  }
}

// The result is a position in the given list, so callers depend on the order in which they name
// the variants.
std::size_t read_unit_variant(const Json& value, std::initializer_list<std::string_view> variants) {
  auto index_of = [&](const std::string& name) {
    std::size_t i = 0;
    for (std::string_view variant : variants) {
      if (variant == name) return i;
      ++i;
    }
    throw_unknown_variant(name, variants);
  };
  if (const std::string* name = value.string()) return index_of(*name);
  if (const Json::Object* object = value.object()) {
    // The size check must come before front(), which an empty object does not have.
    if (object->size() != 1) throw_invalid_value(value, "map with a single key");
    std::size_t index = index_of(object->front().name);
    // The name has been looked up by now, so an unknown name is reported ahead of a value that is
    // not null.
    if (!object->front().value.is_null()) throw_invalid_type(object->front().value, "unit variant");
    return index;
  }
  throw_invalid_type(value, "string or map");
}

}  // namespace envelark::app

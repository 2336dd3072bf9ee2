// A small JSON layer for the libraries above: the one string escaper (json_writer.h writes
// everything else through it), and a parse into a tree that keeps an object's members in order,
// repeated names included.
//
// Keeping repeats lets each reader decide what one means (a lenient reader may pass it over, a
// strict one refuses it), which a map would decide for them by merging. The readers' wording of
// what they refuse stays with them. Pure functions; any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace envelark::core::json {

// Appends `text` as a JSON string: quotation mark, backslash and control characters escaped
// (\b \t \n \f \r short, the others as \u00xx), everything else copied as UTF-8. Each byte that
// does not belong to a valid UTF-8 sequence becomes U+FFFD, so the result is always valid JSON.
void append_string(std::string& out, std::string_view text);
// `text` as a JSON string on its own.
std::string quote(std::string_view text);

struct Member;

struct Value {
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  // Non-negative integers are unsigned, negative ones signed; integers beyond 64 bits and
  // numbers with a fraction or an exponent are floating point.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      value;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const Object* object() const { return std::get_if<Object>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const bool* boolean() const { return std::get_if<bool>(&value); }
};

struct Member {
  std::string name;
  Value value;
};

// Why a text did not parse.
struct ParseError {
  bool too_deep = false;     // nesting went past the limit; otherwise the text is not JSON
  std::string message;       // the parser's own description of a syntax error (may be empty)
  std::size_t position = 0;  // the byte at which parsing stopped
};

// Exactly one JSON value, optionally surrounded by white space (space, tab, line feed, carriage
// return). Arrays and objects nested deeper than `max_depth` are refused: the tree is built and
// torn down recursively, so hostile input must not nest without bound.
std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth);

// How a strict reader names a value in a complaint: "null", "boolean `true`", "integer `5`",
// "floating point `…`", "string …", "sequence" or "map". The readers differ in how they show a
// number with a fraction and a text, so each passes its own way of showing those.
std::string describe(const Value& value, std::string (*show_real)(double),
                     std::string (*show_text)(std::string_view));

// A member of an object looked up by exact name.
struct Lookup {
  const Value* value = nullptr;  // the first occurrence; null when absent or not an object
  bool repeated = false;         // the name occurs more than once
};
Lookup find(const Value& object, std::string_view name);

}  // namespace envelark::core::json

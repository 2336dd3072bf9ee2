// The store's own small JSON layer, for the texts it keeps in columns (internal to mail-store).
//
// Writing is by hand, compact and in a fixed key order. Reading goes through nlohmann's SAX
// parser into a small tree that keeps an object's members in order and keeps repeated keys,
// so each reader decides what a repeat means (the lenient column readers and the strict
// operation payload reader differ there).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace envelark::store::json {

// Appends `text` as a JSON string: quotation mark, backslash and control characters escaped
// (\b \t \n \f \r short, the others as \u00xx), everything else copied as UTF-8. Bytes that are
// not UTF-8 become U+FFFD, so the result is always valid JSON.
void append_string(std::string& out, std::string_view text);
// `append_string`, or null for none.
void append_optional_string(std::string& out, const std::optional<std::string>& text);
// An array of strings.
void append_string_list(std::string& out, std::span<const std::string> texts);

struct Member;

struct Node {
  enum class Type : std::uint8_t { Null, Bool, Integer, Unsigned, Real, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
  std::string text;
  std::vector<Node> items;      // an array's elements
  std::vector<Member> members;  // an object's members in order, repeats kept

  bool is_string() const { return type == Type::String; }
  bool is_null() const { return type == Type::Null; }
};

struct Member {
  std::string key;
  Node value;
};

// Exactly one JSON value, optionally surrounded by white space (space, tab, line feed, carriage
// return); none for anything else, with the reason in `error` when one is given. Nesting deeper
// than 64 levels is refused.
std::optional<Node> parse(std::string_view text, std::string* error = nullptr);

// A member of an object looked up by exact key.
struct Lookup {
  const Node* value = nullptr;  // the first occurrence; null when the key is absent
  bool repeated = false;        // the key occurs more than once
};
Lookup find(const Node& object, std::string_view key);

}  // namespace envelark::store::json

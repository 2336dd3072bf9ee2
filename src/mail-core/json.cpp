// Escaping JSON strings by hand and parsing through nlohmann's SAX interface into json::Value.
#include "mail-core/json.h"

#include <nlohmann/json.hpp>

#include "mail-core/unicode.h"

namespace envelark::core::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Builds the tree from the parser's events. Object members are appended as their names arrive,
// so a repeated name stays visible.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  // For this and the other handlers, true lets the parser go on, and false stops it and makes
  // sax_parse return false.
  bool null() { return put(Value{nullptr}); }
  bool boolean(bool v) { return put(Value{v}); }
  bool number_integer(json::number_integer_t v) { return put(Value{std::int64_t{v}}); }
  bool number_unsigned(json::number_unsigned_t v) { return put(Value{std::uint64_t{v}}); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(Value{double{v}}); }
  // The parser passes its string by non-const reference, so the text can be moved into the tree
  // instead of copied.
  bool string(json::string_t& v) { return put(Value{std::move(v)}); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value{Value::Object{}}); }
  // Names arrive only directly inside an object, so the top of the stack is one. The new member
  // holds null until its value arrives and slot() finds it as the last member.
  bool key(json::string_t& name) {
    std::get<Value::Object>(stack_.back()->value).push_back(Member{std::move(name), {}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value{Value::Array{}}); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& problem) {
    error.message = problem.what();
    error.position = position;
    return false;
  }

  Value root;
  ParseError error;

 private:
  // Where the next value goes: the root, the last member of an object, or a new array element.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (auto* object = std::get_if<Value::Object>(&top->value)) return &object->back().value;
    return &std::get<Value::Array>(top->value).emplace_back();
  }
  bool put(Value value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(Value container) {
    // Checked before slot() so that a refused container leaves no empty element behind. With a
    // limit of 1, "[" is opened with the stack empty, and a second "[" finds one entry and is
    // refused. Scalars don't count, so a limit of 0 still admits a lone number. The message stays
    // empty and the position 0.
    if (stack_.size() >= max_depth_) {
      error.too_deep = true;
      return false;
    }
    Value* at = slot();
    *at = std::move(container);
    stack_.push_back(at);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  // The open containers, outermost first. The pointers lead into the tree and stay valid because
  // only the innermost container grows: its elements may move, but none of them is open at that
  // moment. Adding to an outer container while an inner one is open would break this.
  std::vector<Value*> stack_;
};

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below.
    auto c = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (Decoded decoded = decode_utf8(text, at); decoded.valid) {
          length = decoded.length;
          out.append(text.substr(at, length));
        } else {
          // The length stays 1, so decoding starts again at the very next byte: the cut sequence
          // E2 82 yields two replacements, and a valid character right after a bad byte is kept.
          out += kReplacement;
        }
    }
    at += length;
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_depth) {
  TreeBuilder builder(max_depth);
  // Strict: anything but white space after the value fails.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) return std::unexpected(std::move(builder.error));
  // A member of a local is not moved on return by itself; without std::move the whole tree would
  // be copied.
  return std::move(builder.root);
}

std::string describe(const Value& value, std::string (*show_real)(double),
                     std::string (*show_text)(std::string_view)) {
  // One overload for each type the variant can hold, so a type added to Value needs its own here.
  // The two callbacks are called only for a floating point number and a string.
  struct Describe {
    std::string (*show_real)(double);
    std::string (*show_text)(std::string_view);
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool v) const { return v ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::int64_t v) const { return "integer `" + std::to_string(v) + "`"; }
    std::string operator()(std::uint64_t v) const { return "integer `" + std::to_string(v) + "`"; }
    std::string operator()(double v) const { return "floating point `" + show_real(v) + "`"; }
    std::string operator()(const std::string& v) const { return "string " + show_text(v); }
    std::string operator()(const Value::Array&) const { return "sequence"; }
    std::string operator()(const Value::Object&) const { return "map"; }
  };
  return std::visit(Describe{show_real, show_text}, value.value);
}

// A linear search that goes on after the first match just far enough to see whether a second
// exists. The returned pointer leads into the object and is good only while that object lives
// unchanged.
Lookup find(const Value& object, std::string_view name) {
  Lookup found;
  const Value::Object* members = object.object();
  if (!members) return found;
  for (const Member& member : *members) {
    if (member.name != name) continue;
    if (found.value) {
      found.repeated = true;
      break;
    }
    found.value = &member.value;
  }
  return found;
}

}  // namespace envelark::core::json

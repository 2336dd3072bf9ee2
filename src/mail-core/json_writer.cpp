// The streaming JSON writer: commas from the text so far, numbers through to_chars.
#include "mail-core/json_writer.h"

#include <charconv>

#include "mail-core/json.h"

namespace envelark::core::json {
namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest results, the smallest signed and the largest unsigned 64-bit value, take 20
  // characters each. to_chars writes no terminating zero, so the end pointer it returns marks the
  // length.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

// Every complete value ends in a quotation mark, a digit, a letter, "]" or "}", and nothing
// that needs a comma after it ends in "[", "{" or ":", so the last character decides.
void Writer::separate() {
  // At depth 0 the text before belongs to the caller and gets no comma, whatever it ends in.
  if (depth_ == 0 || out_.empty()) return;
  char last = out_.back();
  // In {"a":1 the last character is 1, so the next key gets a comma; after that key comes ":", so
  // its value gets none. A string that ends in "[" does no harm, because its closing quotation
  // mark comes last.
  if (last != '[' && last != '{' && last != ':') out_ += ',';
}

Writer& Writer::begin_object() {
  // Must run before the depth is raised, because the comma depends on the container around this
  // object. Raised first, a top-level object after a caller's "f(1" would gain a comma.
  separate();
  out_ += '{';
  ++depth_;
  return *this;
}

Writer& Writer::end_object() {
  // No separate() here: a comma before the closing bracket would not be valid JSON.
  out_ += '}';
  --depth_;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  ++depth_;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  --depth_;
  return *this;
}

Writer& Writer::key(std::string_view key) {
  separate();
  append_string(out_, key);
  out_ += ':';
  return *this;
}

Writer& Writer::string(std::string_view value) {
  separate();
  append_string(out_, value);
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  separate();
  append_integer(out_, value);
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  separate();
  append_integer(out_, value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}

// Each string() call places its own comma, so the list needs no special case for its first item,
// and an empty span gives [].
Writer& Writer::string_list(std::span<const std::string> values) {
  begin_array();
  for (const std::string& value : values) string(value);
  return end_array();
}

Writer& Writer::i64_list(std::span<const std::int64_t> values) {
  begin_array();
  for (std::int64_t value : values) i64(value);
  return end_array();
}

Writer& Writer::raw(std::string_view json) {
  // The comma test later looks at the last character of this text as it does for any other value.
  separate();
  out_ += json;
  return *this;
}

Writer& Writer::optional_string(std::string_view name, const std::optional<std::string>& value,
                                Absent absent) {
  // Leaves before the key is written, since a key can't be taken back once it is in the text. With
  // Absent::null the key is written and the one-argument overload adds null.
  if (!value && absent == Absent::omit) return *this;
  return key(name).optional_string(value);
}

Writer& Writer::optional_i64(std::string_view name, const std::optional<std::int64_t>& value,
                             Absent absent) {
  if (value) return i64(name, *value);
  return absent == Absent::omit ? *this : null(name);
}

Writer& Writer::optional_boolean(std::string_view name, const std::optional<bool>& value,
                                 Absent absent) {
  if (value) return boolean(name, *value);
  return absent == Absent::omit ? *this : null(name);
}

}  // namespace envelark::core::json

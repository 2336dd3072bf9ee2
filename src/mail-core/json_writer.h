// The one way the back end writes JSON: a streaming writer of compact text (no white space, no
// document tree) straight into one string, with objects and arrays nested to any depth.
//
// Commas are the writer's business: a value or a key that follows another inside an object or an
// array gets one. Strings go through `append_string`, so every text written is valid JSON. The
// writer does not check that keys and values alternate; the caller writes a well-formed document.
// Any thread may use its own writer.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace envelark::core::json {

// What an optional member does when it has no value.
enum class Absent {
  null,  // "key":null
  omit,  // the member is left out
};

class Writer {
 public:
  // Appends to `out`; whatever is already there stays before the writer's text.
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // A member's key and ":"; the next value written is its value.
  Writer& key(std::string_view key);

  // Values: on their own in an array, or after key().
  Writer& string(std::string_view value);
  Writer& i64(std::int64_t value);
  Writer& u64(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // The string, or null when absent.
  Writer& optional_string(const std::optional<std::string>& value);
  Writer& string_list(std::span<const std::string> values);
  Writer& i64_list(std::span<const std::int64_t> values);
  // Text that already is one valid JSON value, copied as it is.
  Writer& raw(std::string_view json);
  // An array of `items`, each written by `write(writer, item)`.
  template <class Items, class Write>
  Writer& array(const Items& items, Write&& write) {
    begin_array();
    for (const auto& item : items) write(*this, item);
    return end_array();
  }

  // Members: key() and the value in one call.
  Writer& begin_object(std::string_view name) { return key(name).begin_object(); }
  Writer& begin_array(std::string_view name) { return key(name).begin_array(); }
  Writer& string(std::string_view name, std::string_view value) { return key(name).string(value); }
  Writer& i64(std::string_view name, std::int64_t value) { return key(name).i64(value); }
  Writer& u64(std::string_view name, std::uint64_t value) { return key(name).u64(value); }
  Writer& boolean(std::string_view name, bool value) { return key(name).boolean(value); }
  Writer& null(std::string_view name) { return key(name).null(); }
  Writer& string_list(std::string_view name, std::span<const std::string> values) {
    return key(name).string_list(values);
  }
  Writer& i64_list(std::string_view name, std::span<const std::int64_t> values) {
    return key(name).i64_list(values);
  }
  Writer& raw(std::string_view name, std::string_view json) { return key(name).raw(json); }
  Writer& optional_string(std::string_view name, const std::optional<std::string>& value,
                          Absent absent = Absent::null);
  Writer& optional_i64(std::string_view name, const std::optional<std::int64_t>& value,
                       Absent absent = Absent::null);
  Writer& optional_boolean(std::string_view name, const std::optional<bool>& value,
                           Absent absent = Absent::null);
  template <class Items, class Write>
  Writer& array(std::string_view name, const Items& items, Write&& write) {
    return key(name).array(items, std::forward<Write>(write));
  }

  std::string& out() { return out_; }

 private:
  // A comma when the text so far ends a value or key inside an open object or array.
  void separate();

  std::string& out_;
  int depth_ = 0;
};

}  // namespace envelark::core::json

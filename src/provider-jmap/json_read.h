// Lenient look-ups into a server's JSON: a member of the wanted type, or nothing. A reply that
// holds something else where a value is expected reads as if the value were absent.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mail-core/json.h"

namespace envelark::jmap {

// The member's value (the first of repeated names); null when absent or `value` is no object.
inline const core::json::Value* member(const core::json::Value& value, std::string_view name) {
  return core::json::find(value, name).value;
}

inline const std::string* text_member(const core::json::Value& value, std::string_view name) {
  const core::json::Value* found = member(value, name);
  return found ? found->string() : nullptr;
}

inline const core::json::Value::Array* array_member(const core::json::Value& value,
                                                    std::string_view name) {
  const core::json::Value* found = member(value, name);
  return found ? found->array() : nullptr;
}

inline const core::json::Value::Object* object_member(const core::json::Value& value,
                                                      std::string_view name) {
  const core::json::Value* found = member(value, name);
  return found ? found->object() : nullptr;
}

inline std::optional<std::uint64_t> unsigned_member(const core::json::Value& value,
                                                    std::string_view name) {
  const core::json::Value* found = member(value, name);
  if (!found) return std::nullopt;
  if (const auto* number = std::get_if<std::uint64_t>(&found->value)) return *number;
  return std::nullopt;
}

// The arguments of a method response ([name, arguments, call id]): its second element, or null
// when the response is not an array of at least two elements.
inline const core::json::Value* response_arguments(const core::json::Value& response) {
  const core::json::Value::Array* triple = response.array();
  if (!triple || triple->size() < 2) return nullptr;
  return &(*triple)[1];
}

// The arguments object of the response at `index` when it is `method`'s; null for anything else
// (a missing response, another method's, an error, arguments that are no object).
inline const core::json::Value* method_arguments(std::span<const core::json::Value> responses,
                                                 std::size_t index, std::string_view method) {
  if (responses.size() <= index) return nullptr;
  const core::json::Value::Array* triple = responses[index].array();
  if (!triple || triple->size() < 2) return nullptr;
  const std::string* name = (*triple)[0].string();
  if (!name || *name != method || !(*triple)[1].object()) return nullptr;
  return &(*triple)[1];
}

}  // namespace envelark::jmap

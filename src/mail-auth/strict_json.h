// The strict reading of the servers' JSON answers: one object, the members a reader asks for
// each present at most once and of its type; other members are ignored whatever they hold.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/json.h"

namespace envelark::auth {

enum class Presence : std::uint8_t {
  Required,        // absent or null spoils the answer
  Optional,        // absent is none; null spoils the answer
  OptionalOrNull,  // absent and null are both none
};

class StrictObject {
 public:
  // White space may surround the object; anything else makes the reader bad.
  explicit StrictObject(std::string_view text);

  // False once the text or any member asked for so far was unreadable.
  bool good() const { return good_; }

  std::optional<std::string> text(std::string_view name, Presence presence);
  std::optional<std::vector<std::string>> texts(std::string_view name, Presence presence);
  std::optional<bool> flag(std::string_view name, Presence presence);
  // A JSON integer from 0 to 2^64 - 1 (no fraction, no exponent).
  std::optional<std::uint64_t> whole(std::string_view name, Presence presence);

 private:
  const core::json::Value* member(std::string_view name, Presence presence);

  std::optional<core::json::Value> root_;
  bool good_ = false;
};

}  // namespace envelark::auth

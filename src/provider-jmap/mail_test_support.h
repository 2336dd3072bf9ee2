// What the JMAP mail tests share: server answers parsed from text, and the check of an outcome.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail-core/json.h"
#include "mail-provider/sync_error.h"

namespace envelark::jmap::testing {

inline core::json::Value parse(const std::string& text) {
  auto parsed = core::json::parse(text, 64);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : core::json::Value{};
}

// A list of method responses written as a JSON array.
inline std::vector<core::json::Value> responses(const std::string& text) {
  core::json::Value parsed = parse(text);
  return parsed.array() ? *parsed.array() : std::vector<core::json::Value>{};
}

// One reply and the outcome it must give: success when `kind` is none.
struct OutcomeCase {
  std::string reply;
  std::optional<FailureCode> kind;
  std::string text;
};

inline void expect_outcome(const provider::SyncResult<void>& result, const OutcomeCase& wanted) {
  if (!wanted.kind) {
    EXPECT_TRUE(result.has_value()) << result.error().text();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), *wanted.kind);
  EXPECT_EQ(result.error().text(), wanted.text);
}

}  // namespace envelark::jmap::testing

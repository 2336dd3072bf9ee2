// Tests of confusable skeletons, display-name keys and the script tests.
#include "mail-safety/normalise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace envelark::safety {
namespace {

TEST(ConfusableSkeleton, LookAlikesFoldTogether) {
  const std::pair<std::string_view, std::string_view> same[] = {
      {"paypal", "paypa1"},                           // digit one for a small l
      {"paypal", "PAYPAL"},                           // case
      {"paypal", "\u0440\u0430\u0443\u0440\u0430l"},  // Cyrillic r, a, u, r, a
      {"northbank", "n0rthbank"},                     // digit zero for o
      {"modern", "rnodern"},                          // rn for m
      {"northbank", "north\u00ADbank"},               // soft hyphen
      {"northbank", "north\u200Bbank"},               // zero-width space
      {"apple", "\u0430pple"},                        // Cyrillic a
  };
  for (const auto& [a, b] : same) EXPECT_EQ(confusable_skeleton(a), confusable_skeleton(b)) << b;
  EXPECT_NE(confusable_skeleton("northbank"), confusable_skeleton("southbank"));
  EXPECT_EQ(confusable_skeleton(""), "");
  EXPECT_TRUE(to_char_vec("").empty());
  EXPECT_EQ(to_char_vec("a\u00E9"), (std::u32string{U'a', U'\u00E9'}));
}

TEST(DisplayNameKey, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"Support Team", std::nullopt},
      {"Anna", "anna"},
      {"A. Smith", "srnith"},
      {"anna.smith@example.com", std::nullopt},
      {"Anna @ Smith", std::nullopt},
      {"Billing Anna", "anna billing"},
      {"Support", std::nullopt},
      {"A. B.", "ab"},
      {"X", std::nullopt},
      {" - ", std::nullopt},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(display_name_key(name), key) << name;

  const std::optional<std::string> anna = display_name_key("Anna Smith");
  ASSERT_TRUE(anna);
  for (const std::string_view other : {"SMITH anna", "Smith, Anna", "Anna  J Smith"})
    EXPECT_EQ(display_name_key(other), anna) << other;
  EXPECT_EQ(display_name_key("Sam Smith"), display_name_key("Sarn Srnith"));

  // One name however it is written gives one key; other names give others.
  const std::vector<std::vector<std::string_view>> same = {
      {"PayPal", "PAYPAL", "  paypal ", "Pay\u00ADPal", "Pay\u200BPal", "\"PayPal\"", "PayPa1"},
      {"PayPal, Inc.", "PayPal Inc", "Inc. PayPal", "paypal  inc"},
      {"J.P. Morgan", "JP Morgan", "J. P. Morgan", "jp.morgan"},
      {"Amazon.com", "amazon com", "AMAZON.COM"},
      {"U.S. Bank", "US Bank", "u.s.bank"},
  };
  std::vector<std::string> keys;
  for (const auto& group : same) {
    const std::optional<std::string> key = display_name_key(group.front());
    ASSERT_TRUE(key) << group.front();
    for (const std::string_view other : group) EXPECT_EQ(display_name_key(other), key) << other;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), *key), 0) << group.front();
    keys.push_back(*key);
  }
  EXPECT_NE(display_name_key("Sam Smith"), display_name_key("Sam Jones"));
}

TEST(SingleScript, AugmentedSets) {
  const std::pair<std::u32string_view, bool> cases[] = {
      {U"", true},
      {U"paypal", true},
      {U"pay-pal1", true},                  // Common characters go with anything
      {U"p\u0430ypal", false},              // Latin with Cyrillic
      {U"\u03B1\u0431", false},             // Greek with Cyrillic
      {U"\u6771\u4EAC\u3072\u3089", true},  // Han with Hiragana: Japanese
      {U"\uD55C\u6F22", true},              // Hangul with Han: Korean
      {U"\u3072\uD55C", false},             // Hiragana with Hangul
  };
  for (const auto& [text, single] : cases)
    EXPECT_EQ(is_single_script(text), single)
        << static_cast<std::uint32_t>(text.empty() ? 0 : text[0]);
  EXPECT_TRUE(is_east_asian_writing(U"\u6771\u4EAC"));
  EXPECT_FALSE(is_east_asian_writing(U"\u0430"));
}

}  // namespace
}  // namespace envelark::safety

// The classifier's table of texts and sentences.
#include "app/errors.h"

#include <gtest/gtest.h>

#include "mail-store/connection.h"

namespace envelark::app {
namespace {

TEST(DescribeError, ClassifiesAndPassesThrough) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"That account has been removed.", "That account has been removed."},
      {"  That account has been removed. \n", "That account has been removed."},
      {"Couldn't connect. Check your internet.", "Couldn't connect. Check your internet."},
      {"Couldn't read your mail. Try restarting Envelark.",
       "Couldn't read your mail. Try restarting Envelark."},
      {"Élan est parti!", "Élan est parti!"},
      {"Ça va?", "Ça va?"},
      {"cancelled", "cancelled"},
      {"  cancelled  ", "cancelled"},
      {"Cancelled", "Something went wrong. Try again."},
      {"connection refused", "Couldn't connect. Check your internet."},
      {"operation timed out", "Couldn't connect. Check your internet."},
      {"error sending request", "Couldn't connect. Check your internet."},
      {"dns error", "Couldn't connect. Check your internet."},
      {"invalid peer certificate", "Couldn't connect. Check your internet."},
      {"os error 10060", "Couldn't connect. Check your internet."},
      {"Connection reset by peer", "Couldn't connect. Check your internet."},
      {"Name or service not known", "Couldn't connect. Check your internet."},
      {"Temporary failure in name resolution", "Couldn't connect. Check your internet."},
      {"Host not found (authoritative)", "Couldn't connect. Check your internet."},
      {"Network is unreachable", "Couldn't connect. Check your internet."},
      {"sslv3 alert handshake failure", "Couldn't connect. Check your internet."},
      {"stream truncated", "Couldn't connect. Check your internet."},
      {"database connection lost", "Couldn't connect. Check your internet."},
      {"unexpected end of file", "Something went wrong. Try again."},
      {"", "Something went wrong. Try again."},
      {"   ", "Something went wrong. Try again."},
      {"Query returned no rows", "Something went wrong. Try again."},
      {"database is locked", "Couldn't read your mail. Try restarting Envelark."},
      {"disk I/O error", "Couldn't read your mail. Try restarting Envelark."},
      {"DISK FULL", "Couldn't read your mail. Try restarting Envelark."},
      {"sign-in needed", "This account needs you to sign in again."},
      {"UNIQUE constraint failed", "Something went wrong. Try again."},
      {"5 things failed.", "Something went wrong. Try again."},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_error(c.text), c.expected) << c.text;
}

TEST(DescribeError, StoreErrorsGoThroughTheirText) {
  EXPECT_EQ(user_message_for_error(store::DbError(5, "database is locked")),
            "Couldn't read your mail. Try restarting Envelark.");
  EXPECT_EQ(user_message_for_error(store::no_rows_error()), "Something went wrong. Try again.");
}

TEST(ContainsText, EmptyNeedleIsEverywhere) {
  EXPECT_TRUE(contains_text("abc", ""));
  EXPECT_TRUE(contains_text("", ""));
  EXPECT_FALSE(contains_text("", "a"));
}

}  // namespace
}  // namespace envelark::app

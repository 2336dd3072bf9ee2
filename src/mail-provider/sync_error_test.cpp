// The sentences the user sees for each kind of sync failure.
#include "mail-provider/sync_error.h"

#include <gtest/gtest.h>

namespace envelark::provider {
namespace {

TEST(SyncError, DisplayTextPerKind) {
  EXPECT_EQ(SyncError::needs_sign_in().display_text(), "This account needs you to sign in again.");
  EXPECT_EQ(SyncError::reset().display_text(),
            "Envelark needs to check this account from the start. That happens by itself.");
  EXPECT_EQ(SyncError::refused("That email isn't on the server any more.").display_text(),
            "That email isn't on the server any more.");
  EXPECT_EQ(SyncError::other("").display_text(), "");
  EXPECT_TRUE(SyncError::needs_sign_in().text().empty());
}

}  // namespace
}  // namespace envelark::provider

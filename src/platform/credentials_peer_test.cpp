// The credential store against a real Secret Service (a private gnome-keyring, started by the
// test's wrapper), and without one.
#include <gtest/gtest.h>

#include "platform/credentials.h"

namespace envelark::platform {
namespace {

constexpr std::string_view kService = "Envelark";

class SecretService : public ::testing::Test {
 protected:
  std::unique_ptr<CredentialStore> store_ = secret_service_store();

  std::optional<std::string> read(std::string_view user) {
    auto got = store_->read({kService, user});
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }
  void write(std::string_view user, std::string_view secret) {
    auto written = store_->write({kService, user}, "Envelark test entry", secret);
    ASSERT_TRUE(written) << written.error();
  }
};

TEST_F(SecretService, WritesReplacesAndDeletesAnEntry) {
  EXPECT_EQ(read("account-1"), std::nullopt);  // missing is an answer, not a failure

  write("account-1", R"({"password":"first"})");
  EXPECT_EQ(read("account-1"), R"({"password":"first"})");

  write("account-1", R"({"password":"second"})");
  EXPECT_EQ(read("account-1"), R"({"password":"second"})");

  auto removed = store_->remove({kService, "account-1"});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read("account-1"), std::nullopt);

  removed = store_->remove({kService, "account-1"});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(*removed);
}

TEST_F(SecretService, KeepsEntriesApartByUserAndService) {
  write("account-2", "two");
  write("account-3", "three");
  auto other = store_->write({"Envelark-other", "account-2"}, "another program", "elsewhere");
  ASSERT_TRUE(other) << other.error();

  EXPECT_EQ(read("account-2"), "two");
  EXPECT_EQ(read("account-3"), "three");
  ASSERT_TRUE(store_->remove({kService, "account-2"}));
  EXPECT_EQ(read("account-2"), std::nullopt);
  EXPECT_EQ(read("account-3"), "three");
  EXPECT_EQ(*store_->read({"Envelark-other", "account-2"}), "elsewhere");
  // A user name is matched whole, never as a prefix.
  EXPECT_EQ(read("account-"), std::nullopt);
  EXPECT_EQ(read("account-33"), std::nullopt);
}

TEST_F(SecretService, SecretBytesComeBackUnchanged) {
  const std::string secrets[] = {
      R"({"password":"p\"w \\ d\u00e9j\u00e0"})",
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x80\x94 \xF0\x9F\x94\x91 \"quoted\" 'single' \\ \n\ttab",
      std::string("nul\0inside", 10),
      "",
      std::string(2560, 'x'),
  };
  for (const std::string& secret : secrets) {
    write("account-4", secret);
    EXPECT_EQ(read("account-4"), secret);
  }
}

// Run with a session bus address that leads nowhere: every call fails, and a read says so
// rather than reporting a missing entry.
TEST(NoSecretService, EveryCallFails) {
  auto store = secret_service_store();
  auto got = store->read({kService, "account-1"});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  auto written = store->write({kService, "account-1"}, "label", "s3cr3t-value");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().find("s3cr3t"), std::string::npos);
  EXPECT_FALSE(store->remove({kService, "account-1"}));
}

}  // namespace
}  // namespace envelark::platform

// The SMTP time limit and the meaning of a reply code.
#include "provider-imap/smtp.h"

#include <gtest/gtest.h>

#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

TEST(Smtp, TimeLimitGrowsBySecondPerWhole32KiB) {
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 60}, {32'767, 60}, {32'768, 61}, {65'535, 61}, {1'048'576, 92}};
  for (const auto& [size, seconds] : cases) EXPECT_EQ(smtp_time_limit(size), seconds) << size;
}

TEST(Smtp, ReplyCodesRefuseOnlyFor5xx) {
  const std::pair<std::uint16_t, SyncError> cases[] = {
      {550, SyncError::refused("550 no such user")}, {599, SyncError::refused("599 no such user")},
      {451, SyncError::other("451 no such user")},   {250, SyncError::other("250 no such user")},
      {600, SyncError::other("600 no such user")},
  };
  for (const auto& [code, error] : cases) EXPECT_EQ(smtp_reply_error(code, "no such user"), error);
}

TEST(Smtp, SettingsNeverNameThisMachine) {
  const ServerAddress address{"smtp.example.org", 587, false, true};
  auto password = smtp_client_settings(address, "ann", "pw", true, 61);
  ASSERT_TRUE(password);
  EXPECT_EQ(password->address, "smtp.example.org:587");
  EXPECT_EQ(password->ehlo_name, "[127.0.0.1]");
  EXPECT_EQ(password->credentials, (std::pair<std::string, std::string>{"ann", "pw"}));
  EXPECT_EQ(password->time_limit, 61u);
  auto token = smtp_client_settings(address, "ann", "token", false, 60);
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->credentials);
}

}  // namespace
}  // namespace envelark::imap

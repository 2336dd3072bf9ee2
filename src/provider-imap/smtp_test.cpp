// The SMTP time limit and the meaning of a reply code.
#include "provider-imap/smtp.h"

#include <gtest/gtest.h>

#include <tuple>

#include "provider-imap/test_support.h"

namespace envelark::imap {
namespace {

// The division drops the remainder: 32,767 bytes add nothing to the 60 seconds, 32,768 add one,
// 65,535 still add one, and 1,048,576 hold 32 whole steps, giving 92.
TEST(Smtp, TimeLimitGrowsBySecondPerWhole32KiB) {
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 60}, {32'767, 60}, {32'768, 61}, {65'535, 61}, {1'048'576, 92}};
  for (const auto& [size, seconds] : cases) {
    EXPECT_EQ(smtp_time_limit(size), std::chrono::seconds(seconds)) << size;
  }
}

// The codes 599 and 600 mark the upper edge of the refusals, and 250 shows that a success code
// passed in as an error becomes Other. A full mailbox gives QuotaFull only with a 4xx: 552 with
// 5.2.2 stays Refused.
TEST(Smtp, ReplyCodesRefuseOnlyFor5xx) {
  const std::tuple<std::uint16_t, std::string_view, SyncError> cases[] = {
      {550, "no such user", SyncError::of(FailureCode::Refused, "550 no such user", "550")},
      {599, "no such user", SyncError::of(FailureCode::Refused, "599 no such user", "599")},
      {451, "no such user", SyncError::of(FailureCode::Busy, "451 no such user", "451")},
      {250, "no such user", SyncError::of(FailureCode::Other, "250 no such user", "250")},
      {600, "no such user", SyncError::of(FailureCode::Other, "600 no such user", "600")},
      // The enhanced code joins the reply code; a full mailbox is told by it, not by words.
      {552, "5.2.2 Mailbox full",
       SyncError::of(FailureCode::Refused, "552 5.2.2 Mailbox full", "552 5.2.2")},
      {452, "4.2.2 Mailbox full",
       SyncError::of(FailureCode::QuotaFull, "452 4.2.2 Mailbox full", "452 4.2.2")},
      {451, "4.3.1 Mail system full",
       SyncError::of(FailureCode::QuotaFull, "451 4.3.1 Mail system full", "451 4.3.1")},
      {421, "4.2.2 is not what this says",
       SyncError::of(FailureCode::QuotaFull, "421 4.2.2 is not what this says", "421 4.2.2")},
      {450, "mailbox full, says the text",
       SyncError::of(FailureCode::Busy, "450 mailbox full, says the text", "450")},
  };
  for (const auto& [code, text, error] : cases) {
    EXPECT_EQ(smtp_reply_error(code, text), error) << code << " " << text;
  }
  // A refusal is final, while a full mailbox may be emptied, so that failure must stay open to
  // another try.
  EXPECT_TRUE(smtp_reply_error(550, "x").is_final());
  EXPECT_FALSE(smtp_reply_error(452, "4.2.2 x").is_final());
}

// The same words get different verdicts under different codes: "Invalid credentials" means try
// later with 454 and next mechanism with 500. The detail counts as a whole number, so 554 with
// 5.7.8 refuses the password but 550 with 5.7.18 doesn't. Only 235 accepts; even 250 moves on.
TEST(Smtp, SignInRepliesAreJudgedByTheirCodesNotTheirWords) {
  using enum SignInReply;
  const std::tuple<std::uint16_t, std::string_view, SignInReply> cases[] = {
      {235, "2.7.0 Authentication successful", Accepted},
      {535, "5.7.8 Authentication credentials invalid", CredentialsRefused},
      {535, "", CredentialsRefused},
      // A refusal that mentions a limit is still a refusal of the password.
      {535, "5.7.8 Login limit: username and password not accepted", CredentialsRefused},
      {530, "5.7.0 Authentication required", CredentialsRefused},
      {534, "5.7.9 Authentication mechanism is too weak", CredentialsRefused},
      {534, "5.7.14 Please log in with your web browser", CredentialsRefused},
      {554, "5.7.8 Error: authentication failed", CredentialsRefused},
      // Any 4xx, whatever its words say, is for later.
      {454, "4.7.0 Temporary authentication failure", TryLater},
      {454, "Invalid credentials", TryLater},
      {421, "4.3.2 Service not available", TryLater},
      {432, "4.7.12 A password transition is needed", TryLater},
      // This mechanism didn't do; another may.
      {504, "5.5.4 Unrecognized authentication type", NextMechanism},
      {501, "5.7.0 Authentication cancelled", NextMechanism},
      {501, "5.5.2 Can't decode base64", NextMechanism},
      {538, "5.7.11 Encryption required", NextMechanism},
      {550, "5.7.18 Relay access denied", NextMechanism},
      {500, "Invalid credentials", NextMechanism},
      {250, "OK", NextMechanism},
  };
  for (const auto& [code, text, verdict] : cases) {
    EXPECT_EQ(judge_sign_in_reply(code, text), verdict) << code << " " << text;
  }
}

// Near misses guard the edges of the pattern: three digits pass in "2.123.456" but four fail in
// "5.1234.8", and a letter right after the code spoils "5.7.8x". A leading space also gives none,
// since the text isn't trimmed first.
TEST(Smtp, EnhancedStatusCodeStartsTheText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"5.7.8 Authentication credentials invalid", "5.7.8"},
      {"4.7.0", "4.7.0"},
      {"5.7.14 Please log in", "5.7.14"},
      {"2.123.456 ok", "2.123.456"},
      {"", ""},
      {"Authentication credentials invalid", ""},
      {"3.7.8 no such class", ""},
      {"5.7 short", ""},
      {"5.7. empty detail", ""},
      {"5..8 empty subject", ""},
      {"5.1234.8 too long", ""},
      {"5.7.8x joined", ""},
      {" 5.7.8 late", ""},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(enhanced_status_code(text), code) << text;
}

// Password and token settings are built for the same server, to show what the kind of sign-in
// changes.
TEST(Smtp, SettingsNeverNameThisMachine) {
  const ServerAddress address{"smtp.example.org", 587, false, true};
  auto password = smtp_client_settings(address, "ann", "pw", true, std::chrono::seconds(61));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->address, "smtp.example.org:587");
  // An address literal takes the place of a host name in EHLO, so the server learns nothing about
  // the sender's machine from it.
  EXPECT_EQ(password->ehlo_name, "[127.0.0.1]");
  EXPECT_EQ(password->credentials, (std::pair<std::string, std::string>{"ann", "pw"}));
  // 61 differs from the default of 60, so a limit that was dropped on the way would show.
  EXPECT_EQ(password->time_limit, std::chrono::seconds(61));
  auto token = smtp_client_settings(address, "ann", "token", false, std::chrono::seconds(60));
  ASSERT_TRUE(token);
  // A token must not land in the password field, or it would be offered to the server as a
  // password.
  EXPECT_FALSE(token->credentials);
}

}  // namespace
}  // namespace envelark::imap

// Server addresses as accounts write them, and what a new provider starts with.
#include "provider-imap/provider.h"

#include <gtest/gtest.h>

namespace envelark::imap {
namespace {

// Pins down which address texts are parsed, the exact error for those that aren't, and the state a
// new provider starts with. The two address tests run tables through the parser and compare whole
// results, so a change to a default port, a TLS flag or an error sentence fails here. The last
// test compares the two provider builders.
TEST(ParseServerAddress, AcceptedForms) {
  // Expected fields are host, port, implicit TLS and STARTTLS, in that order. Rows without a port
  // expect the scheme's default, such as 587 for "smtp+starttls"; an empty host and port 0 are
  // accepted too.
  const std::pair<std::string_view, ServerAddress> cases[] = {
      {"imaps://127.0.0.1", {"127.0.0.1", 993, true, false}},
      {"smtp+starttls://127.0.0.1", {"127.0.0.1", 587, false, true}},
      {"smtps://127.0.0.1:2465", {"127.0.0.1", 2465, true, false}},
      {"imap://localhost", {"localhost", 143, false, false}},
      {"imap://127.0.0.1:1143", {"127.0.0.1", 1143, false, false}},
      {"smtp://localhost", {"localhost", 25, false, false}},
      {"imaps://127.0.0.1/", {"127.0.0.1", 993, true, false}},
      {"imaps://127.0.0.1///", {"127.0.0.1", 993, true, false}},
      {"imaps://127.0.0.1:+993", {"127.0.0.1", 993, true, false}},
      {"imaps://[::1]:993", {"[::1]", 993, true, false}},
      {"imap://[::1]:1143", {"[::1]", 1143, false, false}},  // the IPv6 loopback address
      {"smtp://[::1]:25", {"[::1]", 25, false, false}},
      {"imaps://", {"", 993, true, false}},
      {"imaps://mail.example.com:0", {"mail.example.com", 0, true, false}},
  };
  for (const auto& [text, address] : cases) {
    const auto parsed = parse_server_address(text);
    // The error is read only when the assertion fails, which also ends the test before the result
    // is dereferenced below.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, address) << text;
  }
}

TEST(ParseServerAddress, RefusedForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"IMAPS://127.0.0.1", "IMAPS://127.0.0.1 isn't a mail server address"},
      {"127.0.0.1:993", "127.0.0.1:993 isn't a mail server address"},
      {"pop3://127.0.0.1", "pop3://127.0.0.1 isn't a mail server address"},
      {"imaps://127.0.0.1:", "imaps://127.0.0.1: isn't a mail server address"},
      {"imaps://127.0.0.1:99999", "imaps://127.0.0.1:99999 isn't a mail server address"},
      {"imaps://127.0.0.1:99a", "imaps://127.0.0.1:99a isn't a mail server address"},
      {"imaps://127.0.0.1:-", "imaps://127.0.0.1:- isn't a mail server address"},
      {"imaps://127.0.0.1:+", "imaps://127.0.0.1:+ isn't a mail server address"},
      {"imaps://[::1]", "imaps://[::1] isn't a mail server address"},
      {"imap://LOCALHOST", "LOCALHOST needs an encrypted connection"},
      {"imap://127.0.0.2", "127.0.0.2 needs an encrypted connection"},
      {"imap://[::2]:143", "[::2] needs an encrypted connection"},
      {"smtp://::1:25", "::1 needs an encrypted connection"},
      {"smtp://mail.example.com:25", "mail.example.com needs an encrypted connection"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_server_address(text);
    ASSERT_FALSE(parsed) << text;
    // Compares the whole error, not just its sentence.
    EXPECT_EQ(parsed.error(),
              provider::SyncError::ours(FailureCode::Refused, std::string(message)));
  }
}

TEST(NewImapProvider, EachGetsItsOwnSharedState) {
  const auto oauth = new_imap_provider("imaps://a", "smtps://b", "me@example.org");
  const auto password = new_imap_provider_password("imaps://a", "smtps://b", "me@example.org");
  EXPECT_FALSE(oauth.password_sign_in);
  EXPECT_TRUE(password.password_sign_in);
  // Compares the pointers: two providers with the same settings must not count downloads or send
  // attempts together.
  EXPECT_NE(oauth.shared, password.shared);
  EXPECT_EQ(oauth.shared->downloaded_bytes, 0u);
  EXPECT_FALSE(oauth.shared->window_start);
  EXPECT_TRUE(oauth.shared->send_attempts.empty());
}

}  // namespace
}  // namespace envelark::imap

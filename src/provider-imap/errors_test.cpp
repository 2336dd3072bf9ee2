// How server words and client failures become kinds of failure.
#include "provider-imap/errors.h"

#include <gtest/gtest.h>

namespace envelark::imap {
namespace {

using Kind = SyncError::Kind;

TEST(ClassifyServerText, PassingWordsAnywhereElseRefused) {
  const std::pair<std::string_view, Kind> cases[] = {
      {"Server busy, Try Again later", Kind::Other},
      {"Mailbox does not exist", Kind::Refused},
      {"SYSTEM ERROR", Kind::Other},
      {"[INUSE] Mailbox locked", Kind::Other},
      {"Too Many connections", Kind::Other},
      {"Unlimited storage", Kind::Other},
      {"Temporarily out of order", Kind::Other},
      {"[OVERQUOTA] full", Kind::Other},
      {"Bandwidth exceeded", Kind::Other},
      {"[UNAVAILABLE] down", Kind::Other},
      {"Permission denied", Kind::Refused},
  };
  for (auto [text, kind] : cases) {
    const auto error = classify_server_text(std::string(text));
    EXPECT_EQ(error.kind(), kind) << text;
    EXPECT_EQ(error.text(), text);
  }
}

TEST(MapImapError, CompletionsOfTheExchange) {
  EXPECT_TRUE(map_imap_error("OK", std::nullopt, "done"));
  const auto no_text = map_imap_error("NO", std::nullopt, "");
  EXPECT_EQ(no_text.error(), SyncError::refused("refused"));
  const auto with_code =
      map_imap_error("NO", ResponseCode{"ALREADYEXISTS", ""}, "Mailbox already exists");
  EXPECT_EQ(with_code.error(), SyncError::refused("[ALREADYEXISTS] Mailbox already exists"));
  // The code's name takes part in the word search.
  EXPECT_EQ(map_imap_error("BAD", ResponseCode{"UNAVAILABLE", ""}, "x").error().kind(),
            Kind::Other);
  EXPECT_EQ(map_imap_error("WHAT", std::nullopt, "").error(),
            SyncError::other("the mail server ended the session"));
  EXPECT_EQ(map_imap_error("WHAT", std::nullopt, "odd").error(), SyncError::other("odd"));
}

TEST(ClassifyExpired, ByeTexts) {
  EXPECT_EQ(classify_expired("Session EXPIRED, please login again"), SyncError::needs_sign_in());
  EXPECT_EQ(classify_expired("Server shutting down"), SyncError::other("Server shutting down"));
}

TEST(MapImapClientError, CompletionsAreClassifiedEverythingElseIsTemporary) {
  auto tagged = parse_response("a1 NO [CANNOT] Mailbox is full\r\n");
  const auto completion = ClientError::completion(*tagged);
  EXPECT_EQ(completion.description, "[CANNOT] Mailbox is full");
  EXPECT_EQ(server_text_of(completion), "Mailbox is full");
  EXPECT_EQ(map_imap_client_error(completion), SyncError::refused("Mailbox is full"));
  // With no server text the whole description stands in for it.
  const auto bare = ClientError::completion(*parse_response("a1 NO [TRYCREATE]\r\n"));
  EXPECT_EQ(server_text_of(bare), "[TRYCREATE]");
  for (auto kind : {ClientError::Kind::Transport, ClientError::Kind::Closed,
                    ClientError::Kind::Unreadable, ClientError::Kind::InvalidInput}) {
    EXPECT_EQ(map_imap_client_error(ClientError::of(kind, "Connection reset by peer")),
              SyncError::other("Connection reset by peer"));
  }
}

}  // namespace
}  // namespace envelark::imap

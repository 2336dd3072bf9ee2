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
  // A credential that ran out shows in the words of any answer, not only in a code.
  EXPECT_EQ(map_imap_error("NO", std::nullopt, "Access token expired").error(),
            SyncError::needs_sign_in());
  EXPECT_EQ(map_imap_client_error(
                ClientError::completion(*parse_response("a1 NO Session Expired, try again\r\n"))),
            SyncError::needs_sign_in());
  EXPECT_EQ(map_imap_error("WHAT", std::nullopt, "").error(),
            SyncError::other("the mail server ended the session"));
  EXPECT_EQ(map_imap_error("WHAT", std::nullopt, "odd").error(), SyncError::other("odd"));
}

// A response code that says what kind of failure it is decides before any word of the text;
// codes that say nothing of the kind (ALERT, unknown ones) leave it to the words.
TEST(ResponseCodes, DecideBeforeTheWords) {
  const std::pair<std::string_view, Kind> cases[] = {
      {"a1 NO [AUTHENTICATIONFAILED] Login limit reached", Kind::NeedsSignIn},
      {"a1 NO [AUTHORIZATIONFAILED] Not allowed as that user", Kind::NeedsSignIn},
      {"a1 NO [EXPIRED] Password too old", Kind::NeedsSignIn},
      {"a1 NO [OVERQUOTA] Mailbox is full", Kind::Other},
      {"a1 NO [overquota] Mailbox is full", Kind::Other},
      {"a1 NO [INUSE] Mailbox is locked", Kind::Other},
      {"a1 NO [LIMIT] Too large", Kind::Other},
      {"a1 NO [UNAVAILABLE] Backend down", Kind::Other},
      {"a1 NO [SERVERBUG] Oops", Kind::Other},
      {"a1 NO [NONEXISTENT] No such folder, unlimited retries", Kind::Refused},
      {"a1 NO [NOPERM] Try again with another account", Kind::Refused},
      {"a1 BAD [CLIENTBUG] Too many arguments", Kind::Refused},
      {"a1 NO [CANNOT] Temporarily forbidden", Kind::Refused},
      {"a1 NO [PRIVACYREQUIRED] Use TLS", Kind::Refused},
      {"a1 NO [CONTACTADMIN] Account locked", Kind::Refused},
      {"a1 NO [ALERT] Server busy, try again", Kind::Other},
      {"a1 NO [ALERT] Mailbox does not exist", Kind::Refused},
      {"a1 NO [X-UNKNOWN] System error", Kind::Other},
  };
  for (auto [line, kind] : cases) {
    const auto tagged = parse_response(std::string(line) + "\r\n");
    ASSERT_TRUE(tagged) << line;
    const auto exchanged = map_imap_error(tagged->name, tagged->code, tagged->text);
    ASSERT_FALSE(exchanged) << line;
    EXPECT_EQ(exchanged.error().kind(), kind) << line;
    EXPECT_EQ(map_imap_client_error(ClientError::completion(*tagged)).kind(), kind) << line;
  }
  // The texts stay as before: the exchange's with the code in front, the client's without.
  const auto full = parse_response("a1 NO [OVERQUOTA] Mailbox is full\r\n");
  EXPECT_EQ(map_imap_error(full->name, full->code, full->text).error(),
            SyncError::other("[OVERQUOTA] Mailbox is full"));
  EXPECT_EQ(map_imap_client_error(ClientError::completion(*full)),
            SyncError::other("Mailbox is full"));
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

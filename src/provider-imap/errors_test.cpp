// How response codes and client failures become failures with codes.
#include "provider-imap/errors.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>

namespace envelark::imap {
namespace {

// The words that make a refusal without a code one for now, anywhere in the text and in any case
// of its ASCII letters; a refused sign-in reads fewer of them so.
TEST(ServerWords, TellARefusalForNow) {
  struct Case {
    std::string_view text;
    bool command, sign_in;
  } cases[] = {
      {"Service unavailable", true, true},
      {"Unlimited storage", true, true},
      {"Mailbox INUSE by another client", true, false},
      {"OverQuota", true, false},
      {"Too Many connections from your address", true, true},
      {"Bandwidth exceeded", true, false},
      {"SYSTEM ERROR", true, false},
      {"Server busy, Try Again later", true, true},
      {"Temporarily out of order", true, true},
      {"Mailbox does not exist", false, false},
      {"Invalid credentials", false, false},
      {"try-again", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(says_for_now(c.text, Refusal::Command), c.command) << c.text;
    EXPECT_EQ(says_for_now(c.text, Refusal::SignIn), c.sign_in) << c.text;
  }
}

// Without a code, the server's words decide, and the failure carries them unchanged: for now, or
// refused for good; a credential that ran out is told by its words too.
TEST(ClassifyServerText, ForNowOnItsWordsElseRefused) {
  const std::pair<std::string_view, FailureCode> cases[] = {
      {"Server busy, Try Again later", FailureCode::Other},
      {"SYSTEM ERROR", FailureCode::Other},
      {"Too Many connections", FailureCode::Other},
      {"Unlimited storage", FailureCode::Other},
      {"Mailbox does not exist", FailureCode::Refused},
      {"Permission denied", FailureCode::Refused},
      {"refused", FailureCode::Refused},
  };
  for (const auto& [text, code] : cases) {
    const auto error = classify_server_text(std::string(text));
    EXPECT_EQ(error.code(), code) << text;
    EXPECT_EQ(error.text(), text);
  }
  EXPECT_EQ(classify_server_text("Token expired"), SyncError::needs_sign_in());
}

TEST(MapImapError, CompletionsOfTheExchange) {
  EXPECT_TRUE(map_imap_error("OK", std::nullopt, "done"));
  const auto no_text = map_imap_error("NO", std::nullopt, "");
  EXPECT_EQ(no_text.error(), SyncError::refused("refused"));
  // The code travels as the protocol code, the text as the server wrote it.
  const auto with_code =
      map_imap_error("NO", ResponseCode{"ALREADYEXISTS", ""}, "Mailbox already exists");
  EXPECT_EQ(with_code.error(),
            SyncError::of(FailureCode::Refused, "Mailbox already exists", "ALREADYEXISTS"));
  EXPECT_EQ(map_imap_error("BAD", ResponseCode{"UNAVAILABLE", ""}, "x").error().code(),
            FailureCode::Busy);
  // A credential that ran out shows in the words of any answer, not only in a code.
  EXPECT_EQ(map_imap_error("NO", std::nullopt, "Access token expired").error(),
            SyncError::needs_sign_in());
  EXPECT_EQ(map_imap_client_error(
                ClientError::completion(*parse_response("a1 NO Session Expired, try again\r\n"))),
            SyncError::needs_sign_in());
  EXPECT_EQ(map_imap_error("WHAT", std::nullopt, "").error(),
            SyncError::of(FailureCode::Unreadable, "the mail server ended the session"));
  EXPECT_EQ(map_imap_error("WHAT", std::nullopt, "odd").error(),
            SyncError::of(FailureCode::Unreadable, "odd"));
}

// A response code decides, before any words; codes that say nothing of what to do next (ALERT,
// unknown ones) leave it to the server's words.
TEST(ResponseCodes, DecideTheFailure) {
  const std::pair<std::string_view, FailureCode> cases[] = {
      {"a1 NO [AUTHENTICATIONFAILED] Login limit reached", FailureCode::SignInNeeded},
      {"a1 NO [AUTHORIZATIONFAILED] Not allowed as that user", FailureCode::SignInNeeded},
      {"a1 NO [EXPIRED] Password too old", FailureCode::SignInNeeded},
      {"a1 NO [OVERQUOTA] Mailbox is full", FailureCode::QuotaFull},
      {"a1 NO [overquota] Mailbox is full", FailureCode::QuotaFull},
      {"a1 NO [INUSE] Mailbox is locked", FailureCode::Busy},
      {"a1 NO [LIMIT] Too large", FailureCode::Busy},
      {"a1 NO [UNAVAILABLE] Backend down", FailureCode::Busy},
      {"a1 NO [SERVERBUG] Oops", FailureCode::Other},
      {"a1 NO [CORRUPTION] Index broken", FailureCode::Other},
      {"a1 NO [EXPUNGEISSUED] Some of the messages are gone", FailureCode::Other},
      {"a1 NO [NONEXISTENT] No such folder, unlimited retries", FailureCode::NotFound},
      {"a1 NO [NOPERM] Try again with another account", FailureCode::Refused},
      {"a1 BAD [CLIENTBUG] Too many arguments", FailureCode::Refused},
      {"a1 NO [CANNOT] Temporarily forbidden", FailureCode::Refused},
      {"a1 NO [PRIVACYREQUIRED] Use TLS", FailureCode::Refused},
      {"a1 NO [CONTACTADMIN] Account locked", FailureCode::Refused},
      {"a1 NO [TRYCREATE] Create it first", FailureCode::Refused},
      // Codes that say nothing leave it to the words.
      {"a1 NO [ALERT] Server busy, try again", FailureCode::Other},
      {"a1 NO [X-UNKNOWN] System error", FailureCode::Other},
      {"a1 NO [ALERT] Mailbox is read-only", FailureCode::Refused},
  };
  for (auto [line, code] : cases) {
    const auto tagged = parse_response(std::string(line) + "\r\n");
    ASSERT_TRUE(tagged) << line;
    const auto exchanged = map_imap_error(tagged->name, tagged->code, tagged->text);
    ASSERT_FALSE(exchanged) << line;
    EXPECT_EQ(exchanged.error().code(), code) << line;
    EXPECT_EQ(map_imap_client_error(ClientError::completion(*tagged)).code(), code) << line;
  }
  // What is gone or refused for good is given up; the rest may work later.
  EXPECT_TRUE(SyncError::of(FailureCode::NotFound, "x").is_final());
  EXPECT_FALSE(SyncError::of(FailureCode::QuotaFull, "x").is_final());
  EXPECT_FALSE(SyncError::of(FailureCode::Busy, "x").is_final());
  const auto full = parse_response("a1 NO [OVERQUOTA] Mailbox is full\r\n");
  EXPECT_EQ(map_imap_error(full->name, full->code, full->text).error(),
            map_imap_client_error(ClientError::completion(*full)));
  EXPECT_EQ(map_imap_client_error(ClientError::completion(*full)),
            SyncError::of(FailureCode::QuotaFull, "Mailbox is full", "OVERQUOTA"));
}

TEST(ClassifyExpired, ByeTexts) {
  EXPECT_EQ(classify_expired("Session EXPIRED, please login again"), SyncError::needs_sign_in());
  EXPECT_EQ(classify_expired("Server shutting down"),
            SyncError::of(FailureCode::Closed, "Server shutting down"));
  EXPECT_EQ(classify_bye(*parse_response("* BYE\r\n")),
            SyncError::of(FailureCode::Closed, std::string(kSessionEnded)));
  EXPECT_EQ(classify_bye(*parse_response("* BYE Token expired\r\n")), SyncError::needs_sign_in());
}

TEST(MapImapClientError, CompletionsAreJudgedTheRestByTheirKind) {
  auto tagged = parse_response("a1 NO [CANNOT] Mailbox is full\r\n");
  const auto completion = ClientError::completion(*tagged);
  EXPECT_EQ(completion.description(), "[CANNOT] Mailbox is full");
  EXPECT_EQ(server_text_of(completion), "Mailbox is full");
  EXPECT_EQ(map_imap_client_error(completion),
            SyncError::of(FailureCode::Refused, "Mailbox is full", "CANNOT"));
  // With no server text the whole description stands in for it.
  const auto bare = ClientError::completion(*parse_response("a1 NO [TRYCREATE]\r\n"));
  EXPECT_EQ(server_text_of(bare), "[TRYCREATE]");
  const std::pair<ClientError, FailureCode> cases[] = {
      {ClientError::transport(asio::error::connection_reset), FailureCode::Closed},
      {ClientError::transport(asio::error::broken_pipe), FailureCode::Closed},
      {ClientError::transport(asio::error::timed_out), FailureCode::TimedOut},
      {ClientError::transport(asio::error::network_unreachable), FailureCode::Offline},
      {ClientError::ended(), FailureCode::Closed},
      {ClientError::failed(FailureCode::TimedOut, "quiet"), FailureCode::TimedOut},
      {ClientError::failed(FailureCode::Unreadable, "garbled"), FailureCode::Unreadable},
      {ClientError::invalid_input("a line break"), FailureCode::Other},
  };
  for (const auto& [failure, code] : cases) {
    const SyncError mapped = map_imap_client_error(failure);
    EXPECT_EQ(mapped.code(), code) << failure.description();
    EXPECT_EQ(mapped.text(), failure.description());
    EXPECT_FALSE(mapped.is_final()) << failure.description();
  }
}

}  // namespace
}  // namespace envelark::imap

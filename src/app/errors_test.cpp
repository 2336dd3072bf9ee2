// The classifier's table of texts and sentences.
#include "app/errors.h"

#include <gtest/gtest.h>

#include "app/json_tree.h"
#include "mail-store/connection.h"

namespace envelark::app {
namespace {

// The rows follow describe_error's branches: texts that read as sentences once trimmed, the word
// "cancelled", hits in each word list, and texts that hit nothing. "database connection lost" pins
// the order of the lists, since it matches both the first and the second. "unexpected end of file"
// pins that only the literal "eof" counts, and "DISK FULL" that matching happens after
// lower-casing. "5 things failed." ends like a sentence but starts with a digit, so it isn't
// passed through.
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
  // The input is printed on a mismatch, because the loop would otherwise not tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(describe_error(c.text), c.expected) << c.text;
}

// Unlike describe_error, this path starts from the number given to DbError. "database connection
// lost" shows the difference: as free text it reads as a connection failure, while with code 10 it
// reads as a failure to read the mail.
TEST(DescribeError, StoreErrorsGoThroughTheirText) {
  EXPECT_EQ(user_message_for_error(store::DbError(5, "database is locked")),
            "Couldn't read your mail. Try restarting Envelark.");
  // An error for a query without rows isn't a damaged or locked database, so it must not tell the
  // user to restart.
  EXPECT_EQ(user_message_for_error(store::no_rows_error()), "Something went wrong. Try again.");
  // The result code decides, not the words.
  EXPECT_EQ(user_message_for_error(store::DbError(10, "database connection lost")),
            "Couldn't read your mail. Try restarting Envelark.");
  EXPECT_EQ(user_message_for_error(store::DbError(2067, "UNIQUE constraint failed: x.y")),
            "Something went wrong. Try again.");
}

// A failure with a code gets its code's sentence whatever its words; free text is classified.
TEST(SentenceFor, ByCodeThenByWords) {
  // Several details are chosen to mislead the word lists. "connect" under Unreadable and "Disk
  // quota exceeded" under Local would each hit a list, yet the code's fixed sentence wins. The
  // Refused and Other rows have no such sentence and go through describe_error: "That folder is
  // read-only." passes as written, "mailbox does not exist" hits nothing, and "connection reset by
  // peer" hits the network list. The Connect row has no host, so its sentence falls back to "the
  // mail server".
  struct Case {
    Failure failure;
    std::string expected;
  } cases[] = {
      {{FailureCode::TimedOut, "the mail server stopped answering"}, std::string(kCouldNotConnect)},
      {{FailureCode::TimedOut, "the mail server took too long to answer"},
       std::string(kCouldNotConnect)},
      {{FailureCode::Offline, "Name or service not known"}, std::string(kCouldNotConnect)},
      {{FailureCode::Closed, "the mail server ended the session"}, std::string(kCouldNotConnect)},
      {{FailureCode::Tls, "certificate verify failed"}, std::string(kCouldNotConnect)},
      {{FailureCode::Connect, "Connection refused"},
       "Couldn't reach the mail server. Try again later."},
      {{FailureCode::QuotaFull, "[OVERQUOTA] Mailbox is full"},
       "Your mailbox on the server is full. Delete some mail and try again."},
      {{FailureCode::Database, "database connection lost"}, std::string(kCouldNotReadMail)},
      {{FailureCode::Busy, "try again"}, "The mail server is busy. Try again later."},
      {{FailureCode::SignInNeeded, ""}, std::string(kSignInAgain)},
      {{FailureCode::Reset, ""}, std::string(kStartingOver)},
      {{FailureCode::Unreadable, "connect"}, std::string(kSomethingWentWrong)},
      {{FailureCode::TooLarge, "the answer is larger than 5 bytes: connect"},
       std::string(kSomethingWentWrong)},
      {{FailureCode::Local, "write file: Disk quota exceeded"}, std::string(kSomethingWentWrong)},
      {{FailureCode::Cancelled, ""}, "cancelled"},
      {{FailureCode::Refused, "That folder is read-only."}, "That folder is read-only."},
      {{FailureCode::Refused, "mailbox does not exist"}, std::string(kSomethingWentWrong)},
      {{FailureCode::Other, "connection reset by peer"}, std::string(kCouldNotConnect)},
  };
  for (const Case& c : cases) EXPECT_EQ(sentence_for(c.failure), c.expected) << c.failure.detail();
}

// Failures in our own words, each as the code that sees it makes it: an answer that doesn't
// follow its protocol is Unreadable, a failure of this computer Local. Each reads as the same
// words read when they were free text.
TEST(SentenceFor, OwnWordsReadByTheirCode) {
  // Takes the failure from a real JsonReadError, so the code under test is the one the parser
  // chose. If the text parses after all, ADD_FAILURE marks the test as failed without stopping it,
  // and a default Failure lets the list be completed.
  const auto json_failure = [](std::string_view text) {
    try {
      parse_json(text);
    } catch (const JsonReadError& error) {
      return error.failure();
    }
    ADD_FAILURE() << "parsed: " << text;
    return Failure();
  };
  // The first text breaks the syntax with a trailing comma. The second is well-formed, 129 arrays
  // inside one another, so the test relies on parse_json refusing it for its depth.
  std::vector<Failure> failures{json_failure("[1,]"),
                                json_failure(std::string(129, '[') + std::string(129, ']'))};
  for (std::string_view text : {
           "the server's answer had no list of messages",
           "the reply is not JSON",
           "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
           "parsing object key - invalid literal; last read: '{n'; expected string literal",
           "unknown method error",
           "the server's answer about masked addresses was unreadable",
           "the server didn't say what address it made",
           "the server didn't confirm that the message was sent",
           "the server didn't confirm which addresses this account sends from",
           "the upload's answer is not JSON",
           "the server didn't say where the file went",
           "the server's answer to the change was unreadable",
           "the server didn't say what it made",
           "the mail server wouldn't hand over any message",
       }) {
    // Built with the plain constructor and not Failure::ours, so these rows carry no mark for our
    // own words. They show that the code is enough: sentence_for finds a fixed sentence and never
    // looks at the detail.
    failures.emplace_back(FailureCode::Unreadable, std::string(text));
  }
  for (std::string_view text : {
           "couldn't write the message",
           "out of memory",
           "no transfer handle",
           "the runtime folder's path is too long",
           "couldn't open envelark.lock: Permission denied",
           "couldn't listen on envelark.socket: Address already in use",
           "another instance holds the lock but does not answer",
           "the home folder is unknown (HOME is not set)",
           "no private runtime folder: envelark-1000",
           "no display to open the window on",
           "out of memory decompressing a page file",
           "a page file is damaged",
           "the system's random source failed",
           "the system clock is set before 1970",
           "the app has no window configured",
           "no vector came back",
       }) {
    // Some of these texts name files or system errors, such as "Permission denied"; under Local
    // none of that may reach the user.
    failures.emplace_back(FailureCode::Local, std::string(text));
  }
  // Both groups and the two parser failures must end in the same sentence; the detail tells which
  // one didn't.
  for (const Failure& failure : failures)
    EXPECT_EQ(sentence_for(failure), kSomethingWentWrong) << failure.detail();
}

// Our own words under a code without a sentence of its own (Other, Refused, NotFound) never
// reach the word lists, even where a word would match one; a server's words under the same code
// still do.
TEST(SentenceFor, OwnWordsUnderFreeTextCodesAreNeverClassified) {
  // The first three rows would hit the network list if they were classified: "connection" contains
  // "connect", "ssl.example.com" contains "ssl", and "Timeouts" contains "timeout" once
  // lower-cased. Others hit no word and keep the rule covered for each of the three free-text
  // codes.
  const struct {
    FailureCode code;
    std::string_view text;
  } own[] = {
      {FailureCode::Refused, "imap.example.com needs an encrypted connection"},
      {FailureCode::Refused, "ssl.example.com isn't a mail server address"},
      {FailureCode::Refused, "Timeouts doesn't report what changed"},
      {FailureCode::Refused, "quota.pdf can't be read: the download was cut short"},
      {FailureCode::Refused, "this sign-in has no mail account, only [\"contacts\"]"},
      {FailureCode::Refused, "me@example.com can't send from this account"},
      {FailureCode::Refused, "refused"},
      {FailureCode::Other, "the fetch was stopped"},
      {FailureCode::Other, "INBOX changed while it was being fetched"},
      {FailureCode::Other, "a message is in a mailbox the server hasn't listed yet"},
      {FailureCode::NotFound, "the conversation is empty"},
      {FailureCode::NotFound, "asset not found: /offline.html"},
  };
  for (const auto& row : own) {
    // Failure::ours sets the mark that our_words() reports, and sentence_for tests it before it
    // would call describe_error.
    EXPECT_EQ(sentence_for(Failure::ours(row.code, std::string(row.text))), kSomethingWentWrong)
        << row.text;
    // Thrown as an Error, the mark goes with it to the command's answer.
    EXPECT_EQ(failure_text(
                  std::make_exception_ptr(Error(Failure::ours(row.code, std::string(row.text))))),
              kSomethingWentWrong)
        << row.text;
  }
  // The counterpart without the mark: nearly the same words as the first row, made by the plain
  // constructor, are classified and hit "connect". If this failed too, the rows above would prove
  // nothing about the mark.
  EXPECT_EQ(sentence_for(Failure(FailureCode::Refused, "needs an encrypted connection")),
            kCouldNotConnect);
}

// Covers where the server's name ends up. A Connect failure names it inside the sentence, so the
// label stays "Work"; a TimedOut failure has no room for it there, so it follows the label in
// brackets.
TEST(AccountStatusText, NamesTheAccountAndTheServer) {
  Failure refused(FailureCode::Connect, "Connection refused");
  // Neither the failure nor the account has a host, so the sentence says "the mail server".
  EXPECT_EQ(account_status_text("Work", refused, ""),
            "Work: Couldn't reach the mail server. Try again later.");
  EXPECT_EQ(account_status_text("Work", refused, "imap.example.com"),
            "Work: Couldn't reach imap.example.com. Try again later.");
  // From here on the failure has a host of its own, and the account's host passed below must not
  // replace it. That matters when sending fails at another server than the one mail is read from.
  refused.at_host("smtp.example.com");
  EXPECT_EQ(account_status_text("Work", refused, "imap.example.com"),
            "Work: Couldn't reach smtp.example.com. Try again later.");
  const Failure silent(FailureCode::TimedOut, "the mail server stopped answering");
  EXPECT_EQ(account_status_text("Work", silent, "imap.example.com"),
            "Work (imap.example.com): Couldn't connect. Check your internet.");
  // Without any host the brackets are left out altogether, not printed empty.
  EXPECT_EQ(account_status_text("Work", silent, ""),
            "Work: Couldn't connect. Check your internet.");
  // With neither label nor host the sentence stands alone, without a leading ": ".
  EXPECT_EQ(account_status_text("", silent, ""), "Couldn't connect. Check your internet.");
}

// Pins what std::string_view::find does at the edges: an empty needle is found at position 0, even
// in an empty text, while a non-empty needle is never found there.
TEST(ContainsText, EmptyNeedleIsEverywhere) {
  EXPECT_TRUE(contains_text("abc", ""));
  EXPECT_TRUE(contains_text("", ""));
  EXPECT_FALSE(contains_text("", "a"));
}

}  // namespace
}  // namespace envelark::app

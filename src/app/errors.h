// The few sentences every failure reaches the user as: a failure with a code gets its code's
// sentence; free text (a server's own words) is classified by the words it contains, and texts
// that already read as sentences pass through.
#pragma once
#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/failure.h"
#include "base/system_failure.h"

namespace envelark::store {
class DbError;
}

namespace envelark::app {

inline constexpr std::string_view kCouldNotConnect = "Couldn't connect. Check your internet.";
inline constexpr std::string_view kCouldNotReadMail =
    "Couldn't read your mail. Try restarting Envelark.";
inline constexpr std::string_view kSignInAgain = "This account needs you to sign in again.";
inline constexpr std::string_view kSomethingWentWrong = "Something went wrong. Try again.";
inline constexpr std::string_view kStartingOver =
    "Envelark needs to check this account from the start. That happens by itself.";
// A server that was found but didn't take the connection: the user's internet works.
inline constexpr std::string_view kCouldNotReachServer = "Couldn't reach {}. Try again later.";
inline constexpr std::string_view kServerBusy = "The mail server is busy. Try again later.";
inline constexpr std::string_view kMailboxFull =
    "Your mailbox on the server is full. Delete some mail and try again.";
// An account's sync that met a folder or message gone from the server while it was reading it
// (another mail program renamed or deleted it): the next try reads the folders afresh.
inline constexpr std::string_view kChangedWhileReading =
    "Something changed on the mail server while Envelark was reading it. It tries again by "
    "itself.";

// A failure whose text is already the sentence for the user, written by the command that
// failed (a refusal naming a host, "That account has been removed."; it may begin with a file or
// account name in lower case): it reaches the page as written, never through the classifier.
class UserMessage : public Error {
 public:
  explicit UserMessage(std::string_view sentence) : Error(std::string(sentence)) {}
};

// Plain substring test; an empty needle is in every text.
bool contains_text(std::string_view haystack, std::string_view needle);

// The text to show for a failure text. Callable from any thread; writes one diagnostic line to
// standard error for every text it has to classify.
std::string describe_error(std::string_view text);

// The text to show for a failure: its code's sentence, naming the failure's server where the
// sentence has room for one; free text (codes Other, Refused and NotFound) through
// describe_error.
std::string sentence_for(const Failure& failure);

// The sentence for a store error, by its SQLite result code.
std::string user_message_for_error(const store::DbError& error);

// The failure text for whatever a body or a reader threw: refusals and sentences unchanged,
// coded failures by their code, everything else through the error classifier.
std::string failure_text(std::exception_ptr error);

// The title bar's line for an account that can't sync: the account's name, the server affected
// (the failure's own, else `account_host`), and the sentence:
// "Work (imap.example.com): Couldn't connect. Check your internet.". Something not found is,
// for a whole account, what changed under its sync, never the server's words about it.
std::string account_status_text(std::string_view account_label, const Failure& failure,
                                std::string_view account_host);

}  // namespace envelark::app

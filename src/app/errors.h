// The few sentences every failure reaches the user as: technical texts are classified by the
// words they contain, texts that already read as sentences pass through.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace envelark::store {
class DbError;
}

namespace envelark::app {

inline constexpr std::string_view kCouldNotConnect = "Couldn't connect. Check your internet.";
inline constexpr std::string_view kCouldNotReadMail =
    "Couldn't read your mail. Try restarting Envelark.";
inline constexpr std::string_view kSignInAgain = "This account needs you to sign in again.";
inline constexpr std::string_view kSomethingWentWrong = "Something went wrong. Try again.";

// A failure whose text is already the sentence for the user, written by the command that
// failed (a refusal naming a host, "That account has been removed."; it may begin with a file or
// account name in lower case): it reaches the page as written, never through the classifier.
class UserMessage : public Error {
 public:
  explicit UserMessage(std::string_view sentence) : Error(std::string(sentence), "user") {}
};

// Plain substring test; an empty needle is in every text.
bool contains_text(std::string_view haystack, std::string_view needle);

// The text to show for a failure text. Callable from any thread; writes one diagnostic line to
// standard error for every text it has to classify.
std::string describe_error(std::string_view text);

// describe_error over a store error's display text.
std::string user_message_for_error(const store::DbError& error);

}  // namespace envelark::app

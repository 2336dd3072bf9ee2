// The sentences a failed sign-in ends with, and the lines it leaves on the error stream.
#include "mail-auth/sign_in_text.h"

#include <gtest/gtest.h>

namespace envelark::auth {
namespace {

// Runs sign_in_error_text over a table of errors and checks both of its results: the sentence it
// returns and what it writes to the standard error stream. Declined errors cover a missing
// description, one without end punctuation, one with it and one holding a line break. Offline must
// log the error's own text but return the fixed sentence, and the kinds without a branch of their
// own must log nothing.
TEST(SignInText, GivesEachKindItsSentence) {
  struct Case {
    std::string service;
    AuthError error;
    std::string sentence;
    // The whole captured output, final line break included; empty means that nothing may be
    // written.
    std::string logged;
  } cases[] = {
      {"Google", AuthError::declined(std::nullopt),
       "Google didn't let Envelark in, so nothing was added. If you pressed Allow, this account's "
       "plan may not allow other apps.",
       "sign-in declined: no reason given\n"},
      {"Google", AuthError::declined("Not allowed"),
       "Google didn't let Envelark in. It said: Not allowed.", "sign-in declined: Not allowed\n"},
      {"Google", AuthError::declined("Nope!"), "Google didn't let Envelark in. It said: Nope!",
       "sign-in declined: Nope!\n"},
      // A server's text can't forge lines of the error stream.
      {"Google", AuthError::declined("No\nsign-in offline: fake"),
       "Google didn't let Envelark in. It said: No\nsign-in offline: fake.",
       "sign-in declined: No sign-in offline: fake\n"},
      {"Fastmail", AuthError::offline("Could not connect to server"),
       "Couldn't reach Fastmail. Check your internet.",
       "sign-in offline: Could not connect to server\n"},
      {"Fastmail", AuthError::failed("That sign-in had expired. Try again."),
       "Signing in didn't work. That sign-in had expired. Try again.", ""},
      {"Fastmail", AuthError::sign_in_needed(),
       "Signing in didn't work. This account needs you to sign in again.", ""},
      {"Fastmail", AuthError::unsaved("The keyring is locked."),
       "Signing in didn't work. The keyring is locked.", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::string sentence = sign_in_error_text(c.service, c.error);
    // Reading the capture also ends it, so it comes after the call, and each case starts with an
    // empty one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    EXPECT_EQ(sentence, c.sentence);
  }
}

}  // namespace
}  // namespace envelark::auth

// Authentication-Results written by a real verifier (OpenDKIM, signing and verifying with a key
// made for the test) read into safety facts and scored.
#include <gtest/gtest.h>

#include "mail-safety/auth.h"
#include "mail-safety/score.h"
#include "peers.h"

namespace envelark::safety {
namespace {

constexpr std::string_view kMessage =
    "From: Anna <anna@example.com>\r\nTo: me@home.example\r\nSubject: Hello\r\n"
    "Date: Tue, 15 Dec 2026 06:00:00 +0000\r\nMessage-ID: <1@example.com>\r\n\r\n"
    "Hello there.\r\n";

class OpenDkimResults : public ::testing::Test {
 protected:
  // The message signed by the filter, as a relay that took it from the sender would pass it on.
  std::string signed_message() {
    const std::vector<std::string> added = dkim_.feed(std::string(kMessage), "127.0.0.1");
    EXPECT_EQ(added.size(), 1u);
    EXPECT_TRUE(!added.empty() && added[0].starts_with("DKIM-Signature: ")) << added[0];
    return added.empty() ? std::string() : added[0] + "\r\n" + std::string(kMessage);
  }

  // The filter's verdict on a message from outside: its Authentication-Results value.
  std::string verify(const std::string& message) {
    const std::vector<std::string> added = dkim_.feed(message, "203.0.113.5");
    for (const std::string& field : added) {
      constexpr std::string_view kName = "Authentication-Results: ";
      if (field.starts_with(kName)) return field.substr(kName.size());
    }
    ADD_FAILURE() << "no Authentication-Results";
    return {};
  }

  static Facts facts(std::vector<std::string> results,
                     std::vector<std::string> trusted = {"mx.home.example"}) {
    return read_auth_facts({"anna@example.com", "Anna", std::nullopt, {}},
                           {std::move(results), {}, std::nullopt}, trusted);
  }

  peers::OpenDkim dkim_{"example.com", "mx.home.example"};
};

TEST_F(OpenDkimResults, GoodSignatureProvesTheSender) {
  const std::string results = verify(signed_message());
  EXPECT_NE(results.find("dkim=pass"), std::string::npos) << results;
  const Facts f = facts({results});
  EXPECT_EQ(f.auth.outcome, AuthOutcome::Proven) << results;
  EXPECT_EQ(f.auth.passed, std::vector<std::string>{"example.com"});
  // Stamped by a service the user's provider does not name, the same header counts for nothing.
  EXPECT_EQ(facts({results}, {"mx.other.example"}).auth.outcome, AuthOutcome::Unknown);
}

TEST_F(OpenDkimResults, AlteredBodyFailsAndIsScored) {
  std::string altered = signed_message();
  altered.replace(altered.find("Hello there"), 11, "Pay me now!");
  const std::string results = verify(altered);
  EXPECT_NE(results.find("dkim=fail"), std::string::npos) << results;
  const Facts f = facts({results});
  EXPECT_EQ(f.auth.outcome, AuthOutcome::Failed);
  EXPECT_TRUE(f.auth.passed.empty());

  SenderHistory history;
  history.contacts["anna@example.com"] = {4, 1, 0};
  history.domains["example.com"] = {4, 1, 0};
  const Verdict v = score_message(f, AssessmentContext(history));
  EXPECT_EQ(v.reasons, std::vector<std::string>{"This email couldn't be proved to come from "
                                                "example.com."});
  EXPECT_EQ(v.tier, SafetyTier::Caution);

  // A pass the sender wrote below the verifier's block, under another relay's header, is never
  // read.
  const Facts forged = facts({results, "relay.example; spf=pass smtp.mailfrom=example.com",
                              "mx.home.example; dkim=pass header.d=example.com"});
  EXPECT_EQ(forged.auth.outcome, AuthOutcome::Failed);
}

}  // namespace
}  // namespace envelark::safety

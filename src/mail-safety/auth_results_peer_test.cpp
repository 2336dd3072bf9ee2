// Authentication-Results written by real verifiers (OpenDKIM, signing and verifying with a key
// made for the test, and OpenDMARC over DMARC records served for the test) read into safety
// facts and scored.
#include <gtest/gtest.h>

#include "mail-safety/auth.h"
#include "mail-safety/score.h"
#include "peers.h"

namespace envelark::safety {
namespace {

std::string message_from(std::string_view from) {
  return "From: Anna <" + std::string(from) +
         ">\r\nTo: me@home.example\r\nSubject: Hello\r\n"
         "Date: Tue, 15 Dec 2026 06:00:00 +0000\r\nMessage-ID: <1@example.com>\r\n\r\n"
         "Hello there.\r\n";
}

class RealVerifiers : public ::testing::Test {
 protected:
  // The message signed by the filter, as a relay that took it from the sender would pass it on.
  std::string signed_message(std::string_view from = "anna@example.com") {
    const std::string message = message_from(from);
    const std::vector<std::string> added = dkim_.feed(message, "127.0.0.1");
    EXPECT_EQ(added.size(), 1u);
    EXPECT_TRUE(!added.empty() && added[0].starts_with("DKIM-Signature: ")) << from;
    return added.empty() ? std::string() : added[0] + "\r\n" + message;
  }

  static std::string results_of(const std::vector<std::string>& added) {
    for (const std::string& field : added) {
      constexpr std::string_view kName = "Authentication-Results: ";
      if (field.starts_with(kName)) return field.substr(kName.size());
    }
    ADD_FAILURE() << "no Authentication-Results";
    return {};
  }

  // The DKIM filter's verdict on a message from outside: its Authentication-Results value.
  std::string verify(const std::string& message) {
    return results_of(dkim_.feed(message, "203.0.113.5"));
  }

  // Both verdicts, newest first as they stand in the message: DKIM's, then DMARC's on it.
  std::vector<std::string> verify_both(const std::string& message) {
    const std::string dkim = verify(message);
    const std::string dmarc =
        results_of(dmarc_.feed("Authentication-Results: " + dkim + "\r\n" + message));
    return {dmarc, dkim};
  }

  static Facts facts(std::vector<std::string> results,
                     std::vector<std::string> trusted = {"mx.home.example"},
                     std::string from = "anna@example.com") {
    return read_auth_facts({std::move(from), "Anna", std::nullopt, {}},
                           {std::move(results), {}, std::nullopt}, trusted);
  }

  static SenderHistory anna_known() {
    SenderHistory history;
    history.contacts["anna@example.com"] = {4, 1, 0};
    history.domains["example.com"] = {4, 1, 0};
    return history;
  }

  peers::OpenDkim dkim_{"example.com", "mx.home.example"};
  peers::OpenDmarc dmarc_{"mx.home.example",
                          {{"_dmarc.example.com", "v=DMARC1; p=reject; sp=quarantine"},
                           {"_dmarc.example.org", "v=DMARC1; p=none"}}};
};

TEST_F(RealVerifiers, GoodSignatureProvesTheSender) {
  const std::string results = verify(signed_message());
  EXPECT_NE(results.find("dkim=pass"), std::string::npos) << results;
  const Facts f = facts({results});
  EXPECT_EQ(f.auth.outcome, AuthOutcome::Proven) << results;
  EXPECT_EQ(f.auth.passed, std::vector<std::string>{"example.com"});
  // Stamped by a service the user's provider does not name, the same header counts for nothing.
  EXPECT_EQ(facts({results}, {"mx.other.example"}).auth.outcome, AuthOutcome::Unknown);
}

TEST_F(RealVerifiers, AlteredBodyFailsAndIsScored) {
  std::string altered = signed_message();
  altered.replace(altered.find("Hello there"), 11, "Pay me now!");
  const std::string results = verify(altered);
  EXPECT_NE(results.find("dkim=fail"), std::string::npos) << results;
  const Facts f = facts({results});
  EXPECT_EQ(f.auth.outcome, AuthOutcome::Failed);
  EXPECT_TRUE(f.auth.passed.empty());

  const SenderHistory history = anna_known();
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

TEST_F(RealVerifiers, DmarcVerdicts) {
  struct Case {
    std::string from;
    bool sign;
    bool alter;
    std::string_view dmarc;  // what the filter's result begins with
    AuthOutcome outcome;
  };
  const Case cases[] = {
      {"anna@example.com", true, false, "dmarc=pass (p=reject", AuthOutcome::Proven},
      {"anna@example.com", true, true, "dmarc=fail (p=reject", AuthOutcome::FailedEnforced},
      // A subdomain is aligned with its organisation's signature and falls under "sp".
      {"anna@news.example.com", true, false, "dmarc=pass", AuthOutcome::Proven},
      {"anna@news.example.com", true, true, "dmarc=fail (p=quarantine",
       AuthOutcome::FailedEnforced},
      // Unsigned mail from a domain that only monitors: failed, not enforced.
      {"anna@example.org", false, false, "dmarc=fail (p=none", AuthOutcome::Failed},
  };
  for (const Case& c : cases) {
    std::string message = c.sign ? signed_message(c.from) : message_from(c.from);
    if (c.alter) message.replace(message.find("Hello there"), 11, "Pay me now!");
    const std::vector<std::string> results = verify_both(message);
    const std::string dmarc = results[0].substr(results[0].find("; ") + 2);
    EXPECT_TRUE(dmarc.starts_with(c.dmarc)) << c.from << ": " << results[0];
    EXPECT_EQ(facts(results, {"mx.home.example"}, c.from).auth.outcome, c.outcome)
        << c.from << ": " << results[0] << " / " << results[1];
  }

  // A known sender whose mail fails an enforced policy is scored as possibly forged.
  std::string altered = signed_message();
  altered.replace(altered.find("Hello there"), 11, "Pay me now!");
  const SenderHistory history = anna_known();
  const Verdict v = score_message(facts(verify_both(altered)), AssessmentContext(history));
  EXPECT_EQ(v.reasons, std::vector<std::string>{"This email failed the checks that prove it came "
                                                "from example.com, so it may be forged."});
  EXPECT_EQ(v.tier, SafetyTier::Danger);
}

}  // namespace
}  // namespace envelark::safety

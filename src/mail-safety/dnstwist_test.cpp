// Look-alike candidates made by dnstwist (run offline, generation only) for a few real brand
// domains, scored as mail from strangers to a user who gets mail from the brand.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "mail-safety/score.h"

namespace envelark::safety {
namespace {

std::vector<std::string> candidates(const std::string& brand) {
  // List output only generates names; it makes no DNS look-up.
  const std::string command = "dnstwist --format list " + brand + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> names;
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (!name.empty() && name != brand) names.push_back(std::move(name));
  }
  return names;
}

TEST(DnstwistCandidates, StrangersOnLookalikeDomainsAreNeverClean) {
  for (const std::string brand :
       {"paypal.com", "amazon.co.uk", "microsoft.com", "barclays.co.uk"}) {
    const std::vector<std::string> names = candidates(brand);
    ASSERT_GT(names.size(), 50u) << "dnstwist gave no candidates for " << brand;
    SenderHistory history;
    const std::optional<DomainParts> known = registrable_domain(brand);
    ASSERT_TRUE(known);
    add_known_domain(history.known_domains, *known);
    history.domains[known->domain] = {12, 0, 0};

    std::size_t caution = 0;
    // By ASCII names and punycode ("xn--") names: how many, and how many have a finding of
    // their own (scored without the first-contact boost).
    std::size_t count[2] = {0, 0};
    std::size_t flagged[2] = {0, 0};
    for (const std::string& name : names) {
      Facts facts;
      facts.from_email = "service@" + name;
      AssessmentContext context(history);
      if (score_message(facts, context).tier != SafetyTier::Clean) ++caution;
      const int idn = name.find("xn--") != std::string::npos ? 1 : 0;
      ++count[idn];
      context.provisional = true;
      if (score_message(facts, context).score > 0) ++flagged[idn];
    }
    const auto share = [](std::size_t part, std::size_t whole) {
      return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    };
    std::printf(
        "%s: %zu candidates, %.1f%% at least caution as strangers; flagged by a finding of "
        "their own: %.1f%% of %zu ASCII names, %.1f%% of %zu punycode names\n",
        brand.c_str(), names.size(), share(caution, names.size()), share(flagged[0], count[0]),
        count[0], share(flagged[1], count[1]), count[1]);
    // A stranger is at least caution by the first-contact rule alone, so every candidate is.
    EXPECT_EQ(caution, names.size()) << brand;
    // dnstwist's ASCII names are mostly one edit or one digit-for-letter away, which the edit
    // and skeleton stages catch; what escapes is names split by dots into another registrable
    // domain and combinations of several look-alike letters. Measured shares are 87-98 %.
    EXPECT_GE(share(flagged[0], count[0]), 80.0) << brand;
  }
}

}  // namespace
}  // namespace envelark::safety

// Turning a message's safety facts and what the store knows about its sender into a verdict: a
// score, a tier and the reasons shown to the user, heaviest first.
//
// Pure; it never fails (what it cannot judge it leaves out). Any thread may call it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-safety/context.h"
#include "mail-safety/domains.h"
#include "mail-safety/facts.h"
#include "mail-safety/tier.h"

namespace envelark::safety {

// Danger from 70, Caution from 10, Clean below.
SafetyTier tier_for_score(std::int64_t score);

struct Verdict {
  std::vector<std::string> reasons;
  std::vector<LinkCheck> link_checks;  // the facts' checks, unchanged
  std::int64_t score = 0;              // never capped
  SafetyTier tier = SafetyTier::Clean;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

Verdict score_message(const Facts& facts, const AssessmentContext& context);

// The domain of a List-Id value: the part after its last "<", trailing white space and ">"
// removed.
std::optional<DomainParts> list_domain(std::string_view list_id);

// The reason given when the From address has no domain that can be read.
inline constexpr std::string_view kUnreadableSender =
    "The sender's address can't be read, so where this email came from can't be checked.";
inline constexpr std::string_view kFirstContact = "First email from this address";

}  // namespace envelark::safety

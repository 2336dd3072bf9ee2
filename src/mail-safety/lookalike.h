// Recognising domains made to pass for ones the user deals with, punycode names that hide their
// alphabet, and link texts that name another site than the link's own.
//
// Pure functions of their inputs; they never fail and report nothing. Any thread may call them.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mail-safety/context.h"
#include "mail-safety/domains.h"
#include "mail-safety/facts.h"

namespace envelark::safety {

// How a domain imitates a known one; a higher value is a stronger finding.
enum class LookalikeKind : std::uint8_t {
  SameNameElsewhere,  // the same name under another public suffix
  Close,              // one or two ordinary edits away
  ContainsName,       // a hyphen-separated part is the known name
  Misspelling,        // a typo: neighbours swapped, a letter doubled, a hyphen added or dropped
  LooksLike,          // confusable letters, or a digit standing for a letter
  StartsLike,         // the host begins with the known domain under someone else's domain
};

struct LookalikeMatch {
  std::string known;       // the imitated entry's registrable domain
  std::string seen;        // the examined text that matched
  std::string known_name;  // the imitated entry's name (ASCII form)
  LookalikeKind kind = LookalikeKind::SameNameElsewhere;
  friend bool operator==(const LookalikeMatch&, const LookalikeMatch&) = default;
};

// `not_known_yet`, when not empty, is a registrable domain the index holds that the search
// passes over as if it were absent: one known only by mail that came after the message judged.
std::optional<LookalikeMatch> find_lookalike_domain(const KnownDomains& known,
                                                    const DomainParts& examined,
                                                    std::string_view not_known_yet = {});

// A verb phrase on how the match differs ("swaps a letter for a zero").
std::string describe_letter_swap(const LookalikeMatch& match);

enum class ScriptIssue : std::uint8_t { MixedAlphabets, ForeignLookalike, InvalidName };

// Looks only at hosts with punycode ("xn--") in them.
std::optional<ScriptIssue> classify_international_domain(std::string_view host);

// Whether two domains belong to the same organisation.
bool domains_related(const DomainParts& a, const DomainParts& b);
// False when the sender has no usable domain.
bool domains_related(const SenderContext& sender, const DomainParts& other);

// Optimal string alignment distance by code point; 3 at once when the lengths differ by more
// than 2.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

// 0, 30 or 70 for a link whose text names another domain than the one it goes to.
int link_text_risk(const SenderContext& context, const LinkCheck& check);

bool domain_in_list(const DomainParts& domain, std::span<const std::string_view> list);
bool domain_set_contains(const KnownDomains& known, std::string_view registrable);

// The host without the "[" and "]" at its start and end.
std::string_view strip_brackets(std::string_view host);

// Whether the whole text is a dotted IPv4 address (no leading zeros) or an IPv6 address.
std::optional<std::array<std::uint8_t, 4>> read_ipv4(std::string_view text);
bool is_ipv6(std::string_view text);

}  // namespace envelark::safety

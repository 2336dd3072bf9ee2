// What the scorer knows beside a message's facts: the user's correspondence gathered once per
// assessment batch (`SenderHistory`, with the index of known organisations), and what the store
// found about one message (`AssessmentContext`).
//
// Filled by the store's assessment step before scoring, then only read; any thread may read.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mail-safety/domains.h"
#include "mail-safety/facts.h"

namespace envelark::safety {

// A name's code points and its 37 letter counts: a-z, 0-9, then every other code point; each
// count stops at 255.
struct NameLetters {
  std::u32string chars;
  std::array<std::uint8_t, 37> counts{};
};
NameLetters name_letters(std::u32string chars);

// The index of the organisations the user deals with.
struct KnownDomains {
  std::vector<DomainParts> domains;  // an entry's position is its index
  std::vector<NameLetters> letters;  // one per entry
  std::unordered_set<std::string> registrables;
  std::unordered_map<std::string, std::vector<std::size_t>> by_skeleton;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  std::unordered_map<std::string, std::vector<std::size_t>> by_suffix;
};

KnownDomains new_known_domains();

// Takes a candidate in: skipped when it is a consumer mailbox domain or already indexed.
void add_known_domain(KnownDomains& known, const DomainParts& candidate);

struct ContactCounts {
  std::int64_t received = 0;
  std::int64_t sent = 0;
  std::int64_t danger = 0;  // received messages rated "danger"
};

// Known: the user wrote to it, or it sent at least two messages not rated "danger" (the
// message being assessed again, when already "danger", not counted against it).
bool is_known(const ContactCounts& counts, bool already_danger);
// The same without the allowance for the message's own row.
bool is_known_plain(const ContactCounts& counts);

struct SenderHistory {
  KnownDomains known_domains;
  std::unordered_map<std::string, ContactCounts> contacts;  // by lower-cased address
  std::unordered_map<std::string, ContactCounts> domains;   // by registrable domain
  // Display-name key to the addresses of known contacts that use the name.
  std::unordered_map<std::string, std::vector<std::string>> names;
  std::unordered_set<std::string> own_addresses;  // lower-cased
  std::unordered_set<std::string> own_domains;    // registrable, consumer domains left out
};

// Three zeros when the address is absent; the address must already be lower case.
ContactCounts contact_counts(const SenderHistory& history, std::string_view address);
// The same for a registrable domain.
ContactCounts domain_counts(const SenderHistory& history, std::string_view registrable);

struct AssessmentContext {
  explicit AssessmentContext(const SenderHistory& shared) : history(shared) {}
  const SenderHistory& history;
  std::int64_t list_count = 0;        // other rows of the list not rated "danger"
  bool earlier_passed_auth = false;   // another message of the sender proved its origin
  bool earlier_reply_domain = false;  // another message of the sender had this reply domain
  bool already_danger = false;        // this message's stored row already says "danger"
  std::optional<bool> trusted;        // set when trusted: whether despite failed checks
  bool provisional = false;           // assessed during the account's first sync
  // The sender's own counts and its domain's as they stood when this message arrived, when that
  // differs from the history: mail assessed together with it that came after it doesn't count.
  std::optional<ContactCounts> sender_counts;
  std::optional<ContactCounts> sender_domain_counts;
};

// What the scorer works out about one message's sender.
struct SenderContext {
  // Absent when the From address has no usable domain.
  std::optional<DomainParts> sender;
  std::string address;  // lower-cased
  const AssessmentContext& context;
  const Facts& facts;
  bool familiar = false;
  bool vouched = false;
  bool list_verified = false;
};

}  // namespace envelark::safety

// The known-organisation index and the contact tests.
#include "mail-safety/context.h"

#include <algorithm>

#include "mail-safety/domain_lists.h"
#include "mail-safety/lookalike.h"
#include "mail-safety/normalise.h"

namespace envelark::safety {

NameLetters name_letters(std::u32string chars) {
  NameLetters letters;
  for (const char32_t c : chars) {
    // Bucket 36 takes whatever is neither a-z nor 0-9, capitals included; "c" goes to 2 and "7" to
    // 33.
    std::size_t bucket = 36;
    if (c >= U'a' && c <= U'z') bucket = c - U'a';
    if (c >= U'0' && c <= U'9') bucket = 26 + (c - U'0');
    // Stops at 255, as a further increment would wrap the byte to 0.
    if (letters.counts[bucket] < 255) ++letters.counts[bucket];
  }
  letters.chars = std::move(chars);
  return letters;
}

KnownDomains new_known_domains() { return {}; }

void add_known_domain(KnownDomains& known, const DomainParts& candidate) {
  if (is_consumer_mail_domain(candidate.domain)) return;
  // The first candidate of a registrable domain wins; a later one with another name is ignored.
  if (!known.registrables.insert(candidate.domain).second) return;
  // Taken before the pushes below, which add one entry to both `letters` and `domains`, so this
  // index fits both.
  const std::size_t index = known.domains.size();
  known.by_skeleton[confusable_skeleton(domain_to_unicode(candidate.name))].push_back(index);
  known.by_name[candidate.name].push_back(index);
  known.by_suffix[candidate.suffix].push_back(index);
  known.letters.push_back(name_letters(to_char_vec(candidate.name)));
  known.domains.push_back(candidate);
}

bool is_known(const ContactCounts& counts, bool already_danger) {
  const std::int64_t own = already_danger ? 1 : 0;
  // With 3 received, 2 of them danger and this message among those, 3 - 1 = 2 makes the sender
  // known; is_known_plain gets 3 - 2 = 1 and doesn't. The floor of 0 keeps a danger count of 0
  // from adding a message.
  return counts.sent > 0 || counts.received - std::max<std::int64_t>(counts.danger - own, 0) >= 2;
}

bool is_known_plain(const ContactCounts& counts) {
  return counts.sent > 0 || counts.received - counts.danger >= 2;
}

ContactCounts contact_counts(const SenderHistory& history, std::string_view address) {
  // Uses find because the history is const and a lookup must not add an entry.
  const auto found = history.contacts.find(std::string(address));
  return found == history.contacts.end() ? ContactCounts{} : found->second;
}

ContactCounts domain_counts(const SenderHistory& history, std::string_view registrable) {
  const auto found = history.domains.find(std::string(registrable));
  return found == history.domains.end() ? ContactCounts{} : found->second;
}

}  // namespace envelark::safety

// The checks of a message, in the order whose ties decide the order of the reasons, and the
// score they add up to.
#include "mail-safety/score.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "mail-core/unicode.h"
#include "mail-safety/attachment_risk.h"
#include "mail-safety/domain_lists.h"
#include "mail-safety/lookalike.h"
#include "mail-safety/normalise.h"

namespace envelark::safety {
namespace {

// Turns the facts of one message into a verdict by collecting weighted reasons and adding them up.
// score_message leaves early for trusted mail; otherwise it settles who the sender is in a
// SenderContext, lets Scorer run its checks, and hands the collected reasons to finish. Scorer
// keeps a reference to that context, so the familiar, vouched and list_verified flags must be set
// before the first check that reads them. The checks only append reasons. The weak flag and the
// first-contact step take effect in finish, after every check has run.
struct SafetyReason {
  std::string text;
  std::int64_t weight = 0;
  bool weak = false;
};

bool failed(AuthOutcome outcome) {
  return outcome == AuthOutcome::Failed || outcome == AuthOutcome::FailedEnforced;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) {
  // The mask accepts second bytes 16 to 31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32, so 172.31.x.x
  // is private and 172.32.x.x isn't.
  return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool is_ipv6_loopback(std::string_view text) {
  // inet_pton needs a terminated string, which a view doesn't promise, so the text is copied
  // first. Comparing the parsed bytes makes every spelling of the address equal: "::1" and
  // "0:0:0:0:0:0:0:1" both match.
  const std::string terminated(text);
  in6_addr address{};
  if (inet_pton(AF_INET6, terminated.c_str(), &address) != 1) return false;
  return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

// The sender's counts as of its message (the address already lower case).
ContactCounts sender_counts(const AssessmentContext& context, std::string_view address) {
  // Counts given by the context win over the history's. value_or evaluates its argument first, so
  // the history is looked up even when the result is dropped.
  return context.sender_counts.value_or(contact_counts(context.history, address));
}

class Scorer {
 public:
  Scorer(const Facts& facts, SenderContext& sender) : facts_(facts), s_(sender) {}

  std::vector<SafetyReason>& reasons() { return reasons_; }

  // A weak reason keeps its full weight for sorting and for the sum, but a list made only of weak
  // ones scores a flat 30 in finish.
  void add(std::string text, std::int64_t weight, bool weak = false) {
    reasons_.push_back({std::move(text), weight, weak});
  }

  const SenderHistory& history() const { return s_.context.history; }
  // Valid only once the From address gave a domain. score_message runs nothing but content() when
  // it didn't, so a check called from there must test s_.sender itself, as not_known_yet does.
  const DomainParts& sender() const { return *s_.sender; }

  // Adds at most one reason. An enforced failure weighs 70, or 30 when the mail was forwarded; a
  // plain failure weighs 30, or 70 when earlier mail from the sender passed and this one wasn't
  // forwarded.
  void authentication() {
    const AssessmentContext& c = s_.context;
    const std::string& domain = sender().domain;
    const bool earlier = c.earlier_passed_auth;
    const bool forwarded = facts_.auth.forwarded;
    constexpr std::string_view kNormallyProves =
        "Mail from this address normally proves where it came from, and this one doesn't, so it "
        "may be forged.";
    switch (facts_.auth.outcome) {
      case AuthOutcome::FailedEnforced:
        // An enforced failure is excused only when the list is verified and has a count of at
        // least two; a plain failure below needs just the verified list.
        if (c.list_count >= 2 && s_.list_verified) return;
        if (!forwarded && earlier) return add(std::string(kNormallyProves), 70);
        if (forwarded)
          return add(fmt::format("This email couldn't be proved to come from {}.", domain), 30);
        return add(
            fmt::format("This email failed the checks that prove it came from {}, so it may be "
                        "forged.",
                        domain),
            70);
      case AuthOutcome::Failed:
        if (s_.list_verified) return;
        if (!forwarded && earlier) return add(std::string(kNormallyProves), 70);
        return add(fmt::format("This email couldn't be proved to come from {}.", domain), 30);
      // An outcome that is neither kind of failure costs nothing, so mail with no proof at all
      // isn't marked down here.
      default: return;
    }
  }

  // The sender's own domain while only its mail after this message makes it a known one.
  std::string_view not_known_yet() const {
    // The result is empty when the context carries no counts as of the message, when those counts
    // already made the domain known, or when it is the user's own. The view points into s_.sender,
    // so it must not outlive the context.
    const std::optional<ContactCounts>& as_of = s_.context.sender_domain_counts;
    if (!s_.sender || !as_of || is_known_plain(*as_of) ||
        history().own_domains.contains(s_.sender->domain))
      return {};
    return s_.sender->domain;
  }

  void lookalike_sender() {
    const DomainParts& s = sender();
    // A domain the user has written to is accepted as it stands. One that has only sent mail is
    // still compared, since receiving mail from a look-alike doesn't make it genuine.
    if (domain_counts(history(), s.domain).sent > 0) return;
    const std::optional<LookalikeMatch> m =
        find_lookalike_domain(history().known_domains, s, not_known_yet());
    if (!m) return;
    // The resemblances that honest senders can also have are weak and weigh 30; the three that
    // imitate a spelling or a prefix weigh 70 and are strong. There is no default case, so a new
    // kind would add no reason until it gets one here.
    switch (m->kind) {
      case LookalikeKind::SameNameElsewhere:
        return add(fmt::format("Sent from {}. You usually get mail from {}.", s.domain, m->known),
                   30, true);
      case LookalikeKind::Close:
      case LookalikeKind::ContainsName:
        return add(fmt::format("Sent from {}, which is close to {} but isn't the same.", s.domain,
                               m->known),
                   30, true);
      case LookalikeKind::Misspelling:
        return add(fmt::format("Sent from {}, a misspelling of {}.", s.domain, m->known), 70);
      case LookalikeKind::LooksLike:
        return add(fmt::format("Sent from {}, which {} to look like {}.", s.domain,
                               describe_letter_swap(*m), m->known),
                   70);
      case LookalikeKind::StartsLike:
        return add(fmt::format("Sent from {}, which starts like {}, but really belongs to {}.",
                               s.host, m->known, s.domain),
                   70);
    }
  }

  void international_sender() {
    const std::string& host = sender().host;
    const std::optional<ScriptIssue> issue = classify_international_domain(host);
    if (!issue) return;
    switch (*issue) {
      case ScriptIssue::MixedAlphabets:
        return add(fmt::format("Sent from {}, which mixes letters from different alphabets to hide "
                               "its real name.",
                               host),
                   70);
      case ScriptIssue::ForeignLookalike:
        return add(
            fmt::format("Sent from {}, which uses foreign letters that read like English ones.",
                        host),
            70);
      case ScriptIssue::InvalidName:
        return add(fmt::format("Sent from {}, which isn't a valid domain name.", host), 70);
    }
  }

  // Looks the display name up in the history and objects when it belongs to other addresses. It
  // stays silent as soon as one listed address is the sender itself or is related to it, so the
  // whole list must be walked before the reason is added.
  void known_name_elsewhere() {
    if (is_known(sender_counts(s_.context, s_.address), s_.context.already_danger)) return;
    if (!facts_.from_name) return;
    const std::optional<std::string> key = display_name_key(*facts_.from_name);
    if (!key) return;
    const auto entry = history().names.find(*key);
    if (entry == history().names.end() || entry->second.empty()) return;
    // The sender itself may be listed by its own mail that came after this message: it wasn't
    // then.
    const bool listed_later =
        s_.context.sender_counts && !is_known_plain(*s_.context.sender_counts);
    // The first listed address other than the sender's is the one quoted. It stays null when the
    // list holds nothing but the sender's own later entry, and then there is nothing to compare
    // with.
    const std::string* first = nullptr;
    for (const std::string& address : entry->second) {
      if (address == s_.address) {
        if (listed_later) continue;
        return;
      }
      if (!first) first = &address;
      const std::optional<DomainParts> other = address_domain(address);
      // A consumer domain is left out here because two people with mailboxes at the same provider
      // have nothing else in common.
      if (other && !is_consumer_mail_domain(other->domain) && domains_related(s_, *other)) return;
    }
    if (!first) return;
    add(fmt::format("{} usually emails from {}, not this address.",
                    core::trim_white_space(*facts_.from_name), *first),
        70, true);
  }

  void misspelt_name() {
    if (s_.familiar || !facts_.from_name) return;
    const std::string_view name = core::trim_white_space(*facts_.from_name);
    if (name.find('@') != std::string_view::npos) return;
    const std::vector<std::string> words = alphanumeric_words(unicode_lower(name));
    for (const std::string& word : words) {
      // A word of three or more letters that occurs in the sender's own domain name clears the
      // whole display name, since the sender is then using its own name.
      if (to_char_vec(word).size() >= 3 && sender().name.find(word) != std::string::npos) return;
    }
    const KnownDomains& known = history().known_domains;
    std::optional<std::string> candidate;
    for (const std::string& word : words) {
      if (is_role_word(word)) continue;
      const NameLetters letters = name_letters(to_char_vec(word));
      const std::size_t n = letters.chars.size();
      if (n < 5) continue;
      // An exact match after folding look-alike letters ends the check, even if an earlier word
      // already gave a candidate. That is why the loop goes on after finding one.
      if (known.by_skeleton.contains(confusable_skeleton(word))) return;
      // Five-letter words get the look-up above but no edit comparison: so short a word is too
      // easily one letter away from an unrelated name.
      if (candidate || n == 5) continue;
      for (std::size_t j = 0; j < known.domains.size(); ++j) {
        // letters and domains are parallel: entry j of one describes entry j of the other.
        const NameLetters& k = known.letters[j];
        if (k.chars.size() != n) continue;
        int over = 0;
        int under = 0;
        for (std::size_t b = 0; b < k.counts.size(); ++b) {
          over += std::max(0, int{letters.counts[b]} - int{k.counts[b]});
          under += std::max(0, int{k.counts[b]} - int{letters.counts[b]});
        }
        // The counts give a cheap lower bound on the edit distance, as one edit changes each sum
        // by at most one. "northbamk" against "northbank" gives over 1 (the m) and under 1 (the
        // n), so it goes on to the real comparison; a pair at 5 could never pass the limit of 2
        // below.
        if (std::max(over, under) >= 5) continue;
        const std::size_t d = edit_distance(letters.chars, k.chars);
        // Two edits are accepted only from nine letters up. The first known domain that fits is
        // taken, not the closest.
        if (d == 1 || (d == 2 && n >= 9)) {
          candidate = known.domains[j].domain;
          break;
        }
      }
    }
    if (!candidate) return;
    const std::optional<DomainParts> parts = registrable_domain(*candidate);
    if (parts && domains_related(s_, *parts)) return;
    add(fmt::format("Says it's from {}, a misspelling of {}, and was sent from {}.", name,
                    *candidate, sender().domain),
        70);
  }

  // Each test in the loop excuses one address, and the first address that none of them excuses is
  // reported alone.
  void replies_elsewhere() {
    const std::optional<DomainParts> list =
        facts_.list_id ? list_domain(*facts_.list_id) : std::nullopt;
    for (const std::string& address : facts_.reply_to) {
      const std::optional<DomainParts> r = address_domain(address);
      if (!r) continue;
      if (domains_related(s_, *r)) continue;
      // Mailing lists often direct replies to the list, so an address at the list's domain passes,
      // as does any address when the sender itself is at that domain.
      if (list && (list->domain == r->domain || list->domain == sender().domain)) continue;
      if (contains(facts_.auth.passed, r->domain)) continue;
      if (is_known_plain(contact_counts(history(), unicode_lower(address)))) continue;
      if (s_.context.earlier_reply_domain) continue;
      // The domain's counts can't excuse a consumer address: having mail from one user of a
      // provider says nothing of the others.
      if (!is_consumer_mail_domain(r->domain) &&
          is_known_plain(domain_counts(history(), r->domain)))
        continue;
      return add(fmt::format("This email asks for replies to go to {}, not to {}.", address,
                             sender().domain),
                 30);
    }
  }

  void link_texts() {
    int best = 0;
    const LinkCheck* chosen = nullptr;
    for (const LinkCheck& check : facts_.links.checks) {
      const int weight = link_text_risk(s_, check);
      // A weight of zero is no finding, and among equal weights the last link is the one quoted.
      if (weight > 0 && weight >= best) {
        best = weight;
        chosen = &check;
      }
    }
    if (chosen)
      add(fmt::format("A link says {} but goes to {}.", chosen->shown, chosen->host), best);
  }

  // Returns whether a 30-point link reason was added.
  bool link_hosts() {
    // Holds the single 30-point reason while the hosts are read, whereas 70-point reasons are
    // added at once, one per host at most. A later number address replaces whatever is here, a
    // shortener only fills an empty place, and a hidden destination replaces them all at the end.
    std::optional<std::string> pending;
    const bool vouched = s_.vouched;
    for (const std::string& h : facts_.links.hosts) {
      const std::string_view t = strip_brackets(h);
      const auto bare_number = [&] {
        pending =
            fmt::format("A link goes to a bare number address, {}, instead of a named site.", h);
      };
      if (const auto v4 = read_ipv4(t)) {
        // Private addresses are normal in mail from a vouched sender, such as links to an office
        // device, and count against anyone else.
        if (!(vouched && is_private_ipv4(*v4))) bare_number();
        continue;
      }
      if (is_ipv6(t)) {
        if (!(vouched && is_ipv6_loopback(t))) bare_number();
        continue;
      }
      const std::optional<DomainParts> d = registrable_domain(h);
      if (!d) continue;
      // The script test comes first, and a host that fails it isn't compared with known domains.
      // Of the resemblances only two kinds count for links; misspellings and the milder ones are
      // passed over.
      if (const std::optional<ScriptIssue> issue = classify_international_domain(d->host)) {
        const std::string_view what = *issue == ScriptIssue::InvalidName
                                          ? "isn't a valid domain name"
                                          : "uses foreign letters to hide its real name";
        add(fmt::format("A link goes to {}, which {}.", h, what), 70);
      } else if (const auto m = find_lookalike_domain(history().known_domains, *d, not_known_yet());
                 m &&
                 (m->kind == LookalikeKind::LooksLike || m->kind == LookalikeKind::StartsLike)) {
        add(fmt::format("A link goes to {}, which {} to look like {}.", d->domain,
                        describe_letter_swap(*m), m->known),
            70);
      }
      if (!pending && !vouched && domain_in_list(*d, link_shortener_domains()))
        pending = fmt::format("A link is shortened with {}, which hides where it goes.", h);
    }
    if (!facts_.links.hidden.empty())
      pending = fmt::format("A link hides its real destination, {}, behind an @ sign.",
                            facts_.links.hidden.front());
    if (!pending) return false;
    add(std::move(*pending), 30);
    return true;
  }

  void links_elsewhere() {
    if (s_.familiar || facts_.links.total == 0) return;
    std::optional<DomainParts> first;
    for (const std::string& h : facts_.links.hosts) {
      std::optional<DomainParts> d = registrable_domain(h);
      if (!d) continue;
      if (!first) {
        first = std::move(d);
      } else if (d->domain != first->domain) {
        return;
      }
    }
    if (!first) return;
    const DomainParts& d = *first;
    for (const std::string& address : facts_.reply_to) {
      const std::optional<DomainParts> r = address_domain(address);
      if (r && r->domain == d.domain) return;
    }
    if (domains_related(s_, d) || contains(facts_.auth.passed, d.domain) ||
        is_known_plain(domain_counts(history(), d.domain)) ||
        domain_in_list(d, click_tracking_domains()) || domain_in_list(d, link_shortener_domains()))
      return;
    add(fmt::format("Every link goes to {}, which has nothing to do with the sender.", d.domain),
        30);
  }

  void attachments() {
    std::optional<AttachmentRisk> heaviest;
    for (const AttachmentFact& fact : facts_.attachments) {
      std::optional<AttachmentRisk> risk = attachment_name_risk(fact, s_.vouched);
      // Only one attachment is reported; with equal weights the later one replaces the earlier.
      if (risk && (!heaviest || risk->weight >= heaviest->weight)) heaviest = std::move(risk);
    }
    if (heaviest) add(std::move(heaviest->text), heaviest->weight);
  }

  // The checks of what the message carries, which need no sender domain.
  void content() {
    link_texts();
    // The general reason about where the links go is tried only when no 30-point link reason was
    // added, so the two never stack. A 70-point link reason doesn't prevent it.
    if (!link_hosts()) links_elsewhere();
    attachments();
  }

 private:
  const Facts& facts_;
  SenderContext& s_;
  std::vector<SafetyReason> reasons_;
};

Verdict finish(Verdict verdict, std::vector<SafetyReason> reasons, bool first_contact) {
  std::int64_t score = 0;
  // all_of is true for an empty list, so without this test a message with no reasons would score
  // 30.
  if (!reasons.empty()) {
    const bool all_weak =
        std::all_of(reasons.begin(), reasons.end(), [](const SafetyReason& r) { return r.weak; });
    if (all_weak) {
      score = 30;
    } else {
      for (const SafetyReason& r : reasons) score += r.weight;
    }
  }
  // Multiplying before dividing matters in integers: 30 * 3 / 2 + 10 is 55, while 3 / 2 taken
  // first would give 40. With no reasons the result is 10, the lowest Caution score.
  if (first_contact) score = score * 3 / 2 + 10;
  std::stable_sort(
      reasons.begin(), reasons.end(),
      [](const SafetyReason& a, const SafetyReason& b) { return a.weight > b.weight; });
  for (SafetyReason& r : reasons) verdict.reasons.push_back(std::move(r.text));
  if (first_contact) verdict.reasons.emplace_back(kFirstContact);
  verdict.score = score;
  verdict.tier = tier_for_score(score);
  return verdict;
}

}  // namespace

SafetyTier tier_for_score(std::int64_t score) {
  if (score >= 70) return SafetyTier::Danger;
  if (score >= 10) return SafetyTier::Caution;
  return SafetyTier::Clean;
}

std::optional<DomainParts> list_domain(std::string_view list_id) {
  if (const std::size_t open = list_id.rfind('<'); open != std::string_view::npos)
    list_id.remove_prefix(open + 1);
  // Leading white space goes too, which changes nothing: the domain reader trims it anyway.
  while (true) {
    // Trimming and removing ">" alternate, so "lists.example> >" loses both brackets. Each further
    // pass drops a character, and an empty view doesn't end with ">", so the loop stops.
    list_id = core::trim_white_space(list_id);
    if (!list_id.ends_with('>')) break;
    list_id.remove_suffix(1);
  }
  return registrable_domain(list_id);
}

Verdict score_message(const Facts& facts, const AssessmentContext& context) {
  Verdict verdict;
  // Copied before the early return, so a trusted message's verdict carries its link checks too.
  verdict.link_checks = facts.links.checks;
  const AuthOutcome outcome = facts.auth.outcome;
  // trusted has three states: true skips every check, false skips them unless authentication
  // failed, and unset always runs them.
  if (context.trusted && (*context.trusted || !failed(outcome))) return verdict;

  SenderContext s{address_domain(facts.from_email), unicode_lower(facts.from_email), context,
                  facts};
  Scorer scorer(facts, s);
  if (!s.sender) {
    // Nobody can be recognised without a domain; what the message carries is still judged.
    scorer.add(std::string(kUnreadableSender), 30);
    scorer.content();
    return finish(std::move(verdict), std::move(scorer.reasons()), !context.provisional);
  }

  const SenderHistory& h = context.history;
  const DomainParts& sender = *s.sender;
  const bool own = h.own_addresses.contains(s.address);
  // A consumer domain can't make its users familiar; there only the address itself counts. At
  // other domains one known correspondent, or the user's own domain, makes the whole domain
  // familiar.
  s.familiar = own || is_known(sender_counts(context, s.address), context.already_danger) ||
               (!is_consumer_mail_domain(sender.domain) &&
                (is_known(context.sender_domain_counts.value_or(domain_counts(h, sender.domain)),
                          context.already_danger) ||
                 h.own_domains.contains(sender.domain)));
  // A failed check withdraws the milder treatment, because a forger would choose exactly a
  // familiar address. familiar itself stays set, so the first-contact step still doesn't apply.
  s.vouched = s.familiar && !failed(outcome);
  if (facts.list_id) {
    const std::optional<DomainParts> list = list_domain(*facts.list_id);
    // The List-Id is only a claim, so its domain must also be among those that passed
    // authentication.
    s.list_verified = list && contains(facts.auth.passed, list->domain);
  }

  scorer.authentication();
  if (own) {
    // Anyone can write the user's own address into From: what such mail carries is judged
    // unless it proves where it came from.
    if (outcome != AuthOutcome::Proven) scorer.content();
  } else {
    scorer.lookalike_sender();
    scorer.international_sender();
    scorer.known_name_elsewhere();
    scorer.misspelt_name();
    scorer.replies_elsewhere();
    scorer.content();
  }
  const bool first_contact = !s.familiar && !context.provisional && !s.list_verified;
  return finish(std::move(verdict), std::move(scorer.reasons()), first_contact);
}

}  // namespace envelark::safety

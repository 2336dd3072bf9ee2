// The look-alike search over the known-organisation index, the script checks of punycode
// names, and the weighing of link texts.
#include "mail-safety/lookalike.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "mail-safety/domain_lists.h"
#include "mail-safety/normalise.h"

namespace envelark::safety {
namespace {

// Counted in code points, not bytes. The same limit decides which hyphen-separated parts are
// looked up on their own.
constexpr std::size_t kEditMinimum = 5;  // shorter names are never matched by edits
// Both names must have this many letters before a distance of two counts; in shorter names two
// edits change too large a share.
constexpr std::size_t kTwoEditMinimum = 9;

bool is_ascii(std::string_view text) {
  // Plain char may be signed, so without the cast bytes from 0x80 up would be negative and pass as
  // ASCII. Empty text counts as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The parts are views into `text`, which must outlive them. Empty parts are kept and empty text
// gives one empty part, so "1..2" gives three parts, and callers that count or check parts can
// notice the gap.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool is_pair(char32_t a, char32_t b, std::span<const std::pair<char32_t, char32_t>> pairs) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
    return (p.first == a && p.second == b) || (p.first == b && p.second == a);
  });
}

// Each pair is listed in one order only, because is_pair tries both. A digit may stand for several
// letters, as 1 does for i and l.
constexpr std::pair<char32_t, char32_t> kDigitForLetter[] = {
    {U'0', U'o'}, {U'1', U'i'}, {U'1', U'l'}, {U'3', U'e'},
    {U'4', U'a'}, {U'5', U's'}, {U'7', U't'}, {U'8', U'b'}};
constexpr std::pair<char32_t, char32_t> kNearLetters[] = {
    {U'i', U'j'}, {U'i', U'l'}, {U'u', U'v'}, {U'e', U'c'}, {U'g', U'q'}};

// The kind of a single edit between an examined name and a known one.
LookalikeKind single_edit_kind(std::u32string_view u, std::u32string_view known) {
  const bool same_length = u.size() == known.size();
  // `s` is the shorter name and `l` the longer, so an added and a dropped letter are handled
  // alike. With equal lengths `s` is the examined name.
  const std::u32string_view s = same_length || u.size() < known.size() ? u : known;
  const std::u32string_view l = s.data() == u.data() ? known : u;
  std::size_t i = 0;
  while (i < s.size() && s[i] == l[i]) ++i;
  if (same_length) {
    const char32_t a = s[i];
    const char32_t b = l[i];
    if (is_pair(a, b, kDigitForLetter)) return LookalikeKind::LooksLike;
    if (is_pair(a, b, kNearLetters)) return LookalikeKind::Misspelling;
    // Two neighbours swapped: for "norhtbank" against "northbank" the scan stops at index 3 with h
    // against t, and the next letters are t against h.
    if (i + 1 < s.size() && s[i + 1] == b && l[i + 1] == a) return LookalikeKind::Misspelling;
    return LookalikeKind::Close;
  }
  // `l[i]` is the extra letter, valid even when the scan used up all of `s`. For "northbannk"
  // against "northbank" it is the n at index 8, which repeats the n at index 7, so this is a
  // misspelling.
  const char32_t c = l[i];
  const bool repeats = (i > 0 && l[i - 1] == c) || (i + 1 < l.size() && l[i + 1] == c);
  return c == U'-' || repeats ? LookalikeKind::Misspelling : LookalikeKind::Close;
}

class Search {
 public:
  Search(const KnownDomains& known, std::string_view passed_over)
      : known_(known), passed_over_(passed_over) {}

  bool passed_over(std::size_t index) const {
    return !passed_over_.empty() && known_.domains[index].domain == passed_over_;
  }

  LookalikeMatch make(std::size_t index, std::string seen, LookalikeKind kind) const {
    const DomainParts& entry = known_.domains[index];
    return {entry.domain, std::move(seen), entry.name, kind};
  }

  // A stronger finding replaces the kept one; among equals the one of the first domain in
  // alphabetical order, so that the finding never depends on the order the index was filled in.
  void keep(LookalikeMatch match) {
    if (!kept_ || match.kind > kept_->kind ||
        (match.kind == kept_->kind && match.known < kept_->known))
      kept_ = std::move(match);
  }

  // Among `entries`, those named `name` first, then the first by domain; none passed over.
  std::optional<std::size_t> pick(const std::vector<std::size_t>& entries,
                                  std::string_view name = {}) const {
    std::optional<std::size_t> picked;
    // Pairs compare their first member first and false sorts before true, so a matching name wins
    // and the domain breaks ties. With no name given the first member is true throughout and the
    // domain alone decides.
    const auto rank = [&](std::size_t j) {
      const DomainParts& entry = known_.domains[j];
      return std::pair(name.empty() || entry.name != name, std::string_view(entry.domain));
    };
    for (const std::size_t j : entries) {
      if (!passed_over(j) && (!picked || rank(j) < rank(*picked))) picked = j;
    }
    return picked;
  }

  // The known entry with the same skeleton as `text`: the one named `text` when there is one,
  // which the text then is rather than resembles.
  std::optional<std::size_t> by_skeleton(std::string_view text, std::string_view name) const {
    // The result is an index into `known_.domains`. It can be empty although the skeleton exists,
    // when its only entry is the one passed over.
    const auto found = known_.by_skeleton.find(confusable_skeleton(text));
    if (found == known_.by_skeleton.end()) return std::nullopt;
    return pick(found->second, name);
  }

  std::optional<LookalikeMatch>& kept() { return kept_; }

 private:
  // Held by reference, as the passed-over domain is held by view: a Search must not outlive the
  // arguments it was built from.
  const KnownDomains& known_;
  std::string_view passed_over_;
  std::optional<LookalikeMatch> kept_;
};

}  // namespace

// Runs from the most telling evidence to the weakest. A known domain in front, a matching skeleton
// of the whole name and a match with the hyphens removed return at once; the other findings go
// through keep() and compete by kind.
std::optional<LookalikeMatch> find_lookalike_domain(const KnownDomains& known,
                                                    const DomainParts& examined,
                                                    std::string_view not_known_yet) {
  const DomainParts& e = examined;
  const auto is_known = [&](std::string_view registrable) {
    return registrable != not_known_yet && known.registrables.contains(std::string(registrable));
  };
  if (is_consumer_mail_domain(e.domain)) return std::nullopt;
  if (is_known(e.domain)) return std::nullopt;
  Search search(known, not_known_yet);

  // A known domain in front of someone else's registrable domain.
  if (e.host.size() > e.domain.size() && e.host.ends_with(e.domain)) {
    // For "northbank.com.evil.example" the registrable part "evil.example" is cut off, and the dot
    // before it too, leaving "northbank.com" to test.
    std::string_view prefix(e.host);
    prefix.remove_suffix(e.domain.size());
    while (prefix.ends_with('.')) prefix.remove_suffix(1);
    if (!prefix.empty()) {
      const std::vector<std::string_view> labels = split(prefix, '.');
      // Tries the tails of the prefix from longest to shortest, so the first known one is the
      // longest. Only text directly in front of the registrable domain counts: a known domain
      // followed by further labels is not found by itself.
      for (std::size_t i = 0; i < labels.size(); ++i) {
        // The labels are views into `prefix`, so the pointer difference is the offset at which
        // this label starts.
        const std::string tail(
            prefix.substr(static_cast<std::size_t>(labels[i].data() - prefix.data())));
        if (!is_known(tail)) continue;
        // The set only tells that the domain is known; its entry has to be found by scanning. If
        // there is none, the search ends without a finding.
        for (std::size_t j = 0; j < known.domains.size(); ++j) {
          if (known.domains[j].domain == tail)
            return search.make(j, tail, LookalikeKind::StartsLike);
        }
        return std::nullopt;
      }
    }
  }

  const std::string unicode = domain_to_unicode(e.name);
  // An entry with the very same name is no imitation by letters, only the same name under another
  // suffix, and is left for the by_name step below.
  if (const auto j = search.by_skeleton(unicode, e.name); j && known.domains[*j].name != e.name)
    return search.make(*j, unicode, LookalikeKind::LooksLike);

  const std::vector<std::string_view> parts = split(unicode, '-');
  if (parts.size() >= 2) {
    std::string joined;
    for (const std::string_view part : parts) {
      joined += part;
      // A short part is not looked up alone but has already been added to `joined`. In
      // "north-bank" the part "bank" is skipped, yet "northbank" is still tried after the loop.
      if (to_char_vec(part).size() < kEditMinimum) continue;
      const auto j = search.by_skeleton(part, part);
      if (!j) continue;
      // The part shares the skeleton but not the spelling, as "n0rthbank" does in
      // "n0rthbank-secure". An exact part is only kept, so that a stronger finding can still
      // replace it.
      if (part != known.domains[*j].name)
        return search.make(*j, std::string(part), LookalikeKind::LooksLike);
      search.keep(search.make(*j, std::string(part), LookalikeKind::ContainsName));
    }
    // Returning here loses nothing kept so far, since the loop keeps only ContainsName, which
    // ranks below Misspelling.
    if (const auto j = search.by_skeleton(joined, joined))
      return search.make(*j, unicode, LookalikeKind::Misspelling);
  }

  if (const auto named = known.by_name.find(e.name); named != known.by_name.end()) {
    if (const auto first = search.pick(named->second))
      search.keep(search.make(*first, unicode, LookalikeKind::SameNameElsewhere));
  }

  const NameLetters examined_letters = name_letters(to_char_vec(unicode));
  const std::u32string& u = examined_letters.chars;
  const auto same_suffix = known.by_suffix.find(e.suffix);
  if (u.size() >= kEditMinimum && same_suffix != known.by_suffix.end()) {
    for (const std::size_t j : same_suffix->second) {
      const NameLetters& k = known.letters[j];
      // An equal name has no edit to classify, and single_edit_kind relies on a difference being
      // there.
      if (k.chars.size() < kEditMinimum || k.chars == u || search.passed_over(j)) continue;
      // A cheap test before the full distance. One edit adds at most one letter and removes at
      // most one, and a swap changes no count, so a name within two edits has neither sum above 2.
      // "northbanc" against "northbank" gives plus 1 for c and minus 1 for k.
      int plus = 0;
      int minus = 0;
      for (std::size_t b = 0; b < k.counts.size(); ++b) {
        const int diff = int{examined_letters.counts[b]} - int{k.counts[b]};
        (diff > 0 ? plus : minus) += std::abs(diff);
      }
      if (std::max(plus, minus) > 2) continue;
      const std::size_t d = edit_distance(u, k.chars);
      // Two edits are rated Close whatever letters they touch; only a single edit is examined for
      // its kind. Distances above 2 leave no finding.
      if (d == 2 && u.size() >= kTwoEditMinimum && k.chars.size() >= kTwoEditMinimum) {
        search.keep(search.make(j, unicode, LookalikeKind::Close));
      } else if (d == 1) {
        search.keep(search.make(j, unicode, single_edit_kind(u, k.chars)));
      }
    }
  }
  // kept() returns a reference, so without the move the strings would be copied. The result is
  // empty when no step kept anything.
  return std::move(search.kept());
}

std::string describe_letter_swap(const LookalikeMatch& match) {
  const std::string_view a = match.seen;
  const std::string_view b = match.known_name;
  // A piece counts only when the known name lacks it. For "vvestern" against "western", "rn" is in
  // both and is ignored, so the answer is the vv one.
  const auto adds = [&](std::string_view piece) {
    return a.find(piece) != a.npos && b.find(piece) == b.npos;
  };
  if (!is_ascii(a)) return "uses letters from another alphabet";
  if (adds("0")) return "swaps a letter for a zero";
  if (adds("1")) return "swaps a letter for a one";
  if (adds("rn")) return "swaps an m for rn";
  if (adds("vv")) return "swaps a w for vv";
  if (adds("cl")) return "swaps a d for cl";
  return "swaps letters for ones that look the same";
}

std::optional<ScriptIssue> classify_international_domain(std::string_view host) {
  // A host without punycode is left alone even if it holds non-ASCII letters directly.
  if (host.find("xn--") == std::string_view::npos) return std::nullopt;
  const UnicodeName name = domain_to_unicode_checked(host);
  if (name.error) return ScriptIssue::InvalidName;
  for (const std::string_view label : split(name.text, '.')) {
    if (is_ascii(label)) continue;
    const std::u32string chars = to_char_vec(label);
    if (!is_single_script(chars)) {
      // Latin letters may sit beside Chinese, Japanese or Korean writing, nothing else.
      std::u32string foreign;
      // Dropping the ASCII characters leaves the other writing to judge by itself. Latin with kana
      // passes; Latin with a Cyrillic letter leaves one script that is not East Asian, and Greek
      // with Cyrillic leaves two, so both are reported.
      std::copy_if(chars.begin(), chars.end(), std::back_inserter(foreign),
                   [](char32_t c) { return c >= 0x80; });
      if (is_single_script(foreign) && is_east_asian_writing(foreign)) continue;
      return ScriptIssue::MixedAlphabets;
    }
    // Putting a Latin letter in front keeps the label single-script only if it can be Latin
    // itself, so accented Latin names pass here. What goes on is written wholly in another script,
    // and is reported only if its skeleton is entirely ASCII; an ordinary Russian word usually has
    // letters without such a twin.
    if (is_single_script(U"a" + chars)) continue;
    if (is_ascii(confusable_skeleton(label))) return ScriptIssue::ForeignLookalike;
  }
  return std::nullopt;
}

bool domains_related(const DomainParts& a, const DomainParts& b) {
  if (a.domain == b.domain) return true;
  // The same name under two suffixes counts as one organisation here, although the look-alike
  // search reports it as SameNameElsewhere for an unknown domain.
  if (a.name == b.name && a.suffix != b.suffix) return true;
  // A site registered as "www." directly on a public suffix covers every host under it.
  const auto www_site_covers = [](const DomainParts& site, const DomainParts& other) {
    std::string_view r = site.domain;
    if (r.starts_with("www.")) r.remove_prefix(4);
    if (r != site.suffix) return false;
    return other.host == r || (other.host.size() > r.size() && other.host.ends_with(r) &&
                               other.host[other.host.size() - r.size() - 1] == '.');
  };
  // Tried both ways round, so the order of the arguments does not matter.
  return www_site_covers(b, a) || www_site_covers(a, b);
}

bool domains_related(const SenderContext& sender, const DomainParts& other) {
  return sender.sender && domains_related(*sender.sender, other);
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // The sizes are unsigned, so the smaller is taken from the larger to avoid wrapping. Here 3
  // means "more than two", not an exact distance.
  if ((n > m ? n - m : m - n) > 2) return 3;
  // `d[i][j]` is the distance between the first i letters of `a` and the first j of `b`; the first
  // row and column are pure insertions or deletions.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit on top of the cell before both letters, so a swapped
      // pair cannot be edited again: "ca" to "abc" is 3.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

// An entry matches the host, its registrable domain, or a parent of the host at a label boundary:
// "example.com" matches "a.example.com" but not "notexample.com".
bool domain_in_list(const DomainParts& domain, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view entry) {
    return domain.host == entry || domain.domain == entry ||
           (domain.host.size() > entry.size() && domain.host.ends_with(entry) &&
            domain.host[domain.host.size() - entry.size() - 1] == '.');
  });
}

bool domain_set_contains(const KnownDomains& known, std::string_view registrable) {
  return known.registrables.contains(std::string(registrable));
}

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

std::optional<std::array<std::uint8_t, 4>> read_ipv4(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view p = parts[i];
    // Three digits at most keep the value under 1000, so it cannot overflow. A lone "0" is valid
    // but "01" is refused, since some parsers read a leading zero as octal.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
    int value = 0;
    for (const char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
  }
  return octets;
}

bool is_ipv6(std::string_view text) {
  // 45 characters is the longest text form of an IPv6 address, with an IPv4 tail. Requiring a
  // colon turns plain host names away before the copy.
  if (text.find(':') == std::string_view::npos || text.size() > 45) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string terminated(text);
  in6_addr address{};
  return inet_pton(AF_INET6, terminated.c_str(), &address) == 1;
}

// The order of the checks matters: each return assumes the earlier cases are ruled out. Text that
// shows no domain makes no claim about the target and scores 0.
int link_text_risk(const SenderContext& context, const LinkCheck& check) {
  const std::optional<DomainParts> shown = registrable_domain(check.shown);
  if (!shown) return 0;
  const std::string_view bare = strip_brackets(check.host);
  // A bare address, or below a host without a registrable domain, scores 70 even for a vouched
  // sender, because this comes before `vouched` is consulted.
  if (read_ipv4(bare) || is_ipv6(bare)) return 70;
  const std::optional<DomainParts> host = registrable_domain(check.host);
  if (!host) return 70;

  const LinkFacts& links = context.facts.links;
  // With ten links, five checks make them prominent and four do not; with fewer than four links
  // they always are.
  const bool prominent = links.total < 4 || 2 * links.checks.size() >= links.total;
  const bool shown_ours = domains_related(context, *shown);
  const std::vector<std::string>& passed = context.facts.auth.passed;
  // A domain that passed authentication for this message counts as the sender's own, even if its
  // name is unrelated.
  const bool host_ours = domains_related(context, *host) ||
                         std::find(passed.begin(), passed.end(), host->domain) != passed.end();
  const bool vouched = context.vouched;

  if (host->name == shown->name && host->suffix != shown->suffix) return vouched ? 0 : 30;
  // Such a host does not tell where the link ends up, so only the shown domain and the vouching
  // are weighed.
  if (domain_in_list(*host, click_tracking_domains()) ||
      domain_in_list(*host, link_shortener_domains()))
    return shown_ours || vouched ? 0 : 30;
  if (shown_ours) {
    const bool proven = context.facts.auth.outcome == AuthOutcome::Proven;
    return vouched || proven || host_ours ? 0 : 30;
  }
  // The text names a third party and the link goes to neither it nor the sender. Vouching lowers
  // this to 30 but does not clear it.
  if (!host_ours) return vouched ? 30 : 70;
  if (!prominent) return vouched ? 0 : 30;
  if (vouched) return 0;
  // The link leads to the sender's side while showing someone else's domain prominently: 70 if the
  // user's history knows that domain, otherwise 30.
  return domain_set_contains(context.context.history.known_domains, shown->domain) ? 70 : 30;
}

}  // namespace envelark::safety

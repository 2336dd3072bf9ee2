// Tests of the look-alike search, the script checks, related domains and link-text weights.
#include "mail-safety/lookalike.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "mail-safety/normalise.h"

namespace envelark::safety {
namespace {

DomainParts parts(std::string_view text) {
  std::optional<DomainParts> p = registrable_domain(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(DomainParts{});
}

KnownDomains known_of(std::initializer_list<std::string_view> domains) {
  KnownDomains known = new_known_domains();
  for (const std::string_view d : domains) add_known_domain(known, parts(d));
  return known;
}

TEST(KnownDomains, TakesCandidatesIn) {
  KnownDomains known = known_of(
      {"northbank.com", "mail.northbank.com", "gmail.com", "n0rthbank.org", "northbank.org"});
  // One entry per registrable domain, none for a consumer mailbox service; a skeleton keeps
  // every entry that has it.
  ASSERT_EQ(known.domains.size(), 3u);
  EXPECT_EQ(known.by_skeleton.at(confusable_skeleton("northbank")),
            (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(known.by_name.at("northbank"), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(known.by_suffix.at("org"), (std::vector<std::size_t>{1, 2}));

  const NameLetters many = name_letters(std::u32string(300, U'a'));
  EXPECT_EQ(many.counts[0], 255);
  const NameLetters mixed = name_letters(U"a9-\u00E9");
  EXPECT_EQ(mixed.counts[0], 1);
  EXPECT_EQ(mixed.counts[35], 1);
  EXPECT_EQ(mixed.counts[36], 2);
}

struct LookalikeCase {
  std::string_view examined;
  std::optional<LookalikeKind> kind;
  std::string_view known = "";
  std::string_view seen = "";
};

TEST(FindLookalikeDomain, Stages) {
  const KnownDomains known =
      known_of({"northbank.com", "westmarket.co.uk", "acme.com", "paypal.com", "shop.example.com"});
  using K = LookalikeKind;
  const LookalikeCase cases[] = {
      {"northbank.com", std::nullopt},       // known itself
      {"mail.northbank.com", std::nullopt},  // known itself, a host under it
      {"gmail.com", std::nullopt},           // consumer mail
      {"norhtbank.com", K::Misspelling, "northbank.com", "norhtbank"},
      {"n0rthbank.com", K::LooksLike, "northbank.com", "n0rthbank"},
      {"northbanc.com", K::Close, "northbank.com", "northbanc"},
      {"northbannk.com", K::Misspelling, "northbank.com", "northbannk"},
      {"north-bank.com", K::Misspelling, "northbank.com", "north-bank"},
      {"northbank-secure.com", K::ContainsName, "northbank.com", "northbank"},
      {"n0rthbank-secure.com", K::LooksLike, "northbank.com", "n0rthbank"},
      {"northbank.net", K::SameNameElsewhere, "northbank.com", "northbank"},
      {"northbanc.net", std::nullopt},  // edits compare only within a suffix
      {"northbamk.com", K::Close, "northbank.com", "northbamk"},
      {"n\u043Erthbank.com", K::LooksLike, "northbank.com", "n\u043Erthbank"},  // Cyrillic o
      {"acne.com", std::nullopt},  // short names are never edited
      {"paypa1.com", K::LooksLike, "paypal.com", "paypa1"},
      {"pay-pal.com", K::Misspelling, "paypal.com", "pay-pal"},
      {"paypal.com.evil.example", K::StartsLike, "paypal.com", "paypal.com"},
      {"northbank.com.paypal.com.evil.example", K::StartsLike, "paypal.com", "paypal.com"},
      {"westmarkte.co.uk", K::Misspelling, "westmarket.co.uk", "westmarkte"},
      {"wesmtarkett.co.uk", K::Close, "westmarket.co.uk", "wesmtarkett"},  // two edits, long names
      {"\u0430\u0441m\u0435.com", K::LooksLike, "acme.com", "\u0430\u0441m\u0435"},
  };
  for (const LookalikeCase& c : cases) {
    const std::optional<LookalikeMatch> m = find_lookalike_domain(known, parts(c.examined));
    ASSERT_EQ(m.has_value(), c.kind.has_value()) << c.examined;
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.kind) << c.examined;
    EXPECT_EQ(m->known, c.known) << c.examined;
    if (!c.seen.empty()) {
      EXPECT_EQ(m->seen, c.seen) << c.examined;
    }
  }
}

// The index is filled in whatever order the history holds its domains: what the search finds
// must be the same in every order, also where known domains share a skeleton or a name.
TEST(FindLookalikeDomain, FindsTheSameWhateverTheOrderOfTheIndex) {
  std::vector<std::string_view> domains{"northbank.example", "n0rthbank.example",
                                        "northbank.test",    "n\u043Erthbank.example",
                                        "paypal.example",    "paypa1.example"};
  std::ranges::sort(domains);
  const std::string_view examined[] = {
      "northbank-secure.example", "n0rthbank-secure.example", "northbank.net",
      "northbanc.example",        "north-bank.example",       "paypal-login.example",
      "paypai.example",           "n0rthbank.test"};
  std::map<std::string_view, std::optional<LookalikeMatch>> first;
  do {
    KnownDomains known = new_known_domains();
    for (const std::string_view d : domains) add_known_domain(known, parts(d));
    for (const std::string_view e : examined) {
      const std::optional<LookalikeMatch> m = find_lookalike_domain(known, parts(e));
      const auto [at, fresh] = first.try_emplace(e, m);
      if (!fresh) {
        ASSERT_EQ(m, at->second) << e << ": " << (m ? m->known : "-") << " vs "
                                 << (at->second ? at->second->known : "-");
      }
    }
  } while (std::ranges::next_permutation(domains).found);
}

// A look-alike that is in the index only through its own later mail is searched as if it were
// absent, also where its entry took a key that the real organisation shares.
TEST(FindLookalikeDomain, PassesOverADomainNotKnownYet) {
  // The Cyrillic name and scope.com share a skeleton.
  const KnownDomains known = known_of(
      {"northbannk.com", "xn--e1argc3h.com", "northbank.com", "scope.com", "northbank.net"});
  struct Case {
    std::string_view examined;
    std::optional<LookalikeKind> alone;  // the search as the index stands
    std::optional<LookalikeKind> passed_over;
    std::string_view known = "";
  };
  const Case cases[] = {
      {"northbannk.com", std::nullopt, LookalikeKind::Misspelling, "northbank.com"},
      {"xn--e1argc3h.com", std::nullopt, LookalikeKind::LooksLike, "scope.com"},
      // Known itself; passed over, it has the name of another under another suffix.
      {"northbank.net", std::nullopt, LookalikeKind::SameNameElsewhere, "northbank.com"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_lookalike_domain(known, parts(c.examined)).has_value(), c.alone.has_value())
        << c.examined;
    const auto m = find_lookalike_domain(known, parts(c.examined), parts(c.examined).domain);
    ASSERT_EQ(m.has_value(), c.passed_over.has_value()) << c.examined;
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.passed_over) << c.examined;
    EXPECT_EQ(m->known, c.known) << c.examined;
  }
}

TEST(FindLookalikeDomain, StartsLikeReportsLongestKnownRun) {
  const KnownDomains known = known_of({"example.com", "shop.example.com", "bank.co.uk"});
  // shop.example.com has the registrable domain example.com, so the longest run is that.
  const auto m = find_lookalike_domain(known, parts("login.shop.example.com.evil.example"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, LookalikeKind::StartsLike);
  EXPECT_EQ(m->seen, "example.com");
}

TEST(DescribeLetterSwap, Table) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"n\u043Erthbank", "northbank", "uses letters from another alphabet"},
      {"n0rthbank", "northbank", "swaps a letter for a zero"},
      {"paypa1", "paypal", "swaps a letter for a one"},
      {"rnicrosoft", "microsoft", "swaps an m for rn"},
      {"vvestern", "western", "swaps a w for vv"},
      {"clover", "dover", "swaps a d for cl"},
      {"amazom", "amazon", "swaps letters for ones that look the same"},
  };
  for (const auto& [seen, name, text] : cases)
    EXPECT_EQ(
        describe_letter_swap({"x", std::string(seen), std::string(name), LookalikeKind::LooksLike}),
        text);
}

TEST(EditDistance, OptimalAlignment) {
  const std::tuple<std::u32string_view, std::u32string_view, std::size_t> cases[] = {
      {U"ab", U"ba", 1},      {U"northbank", U"norhtbank", 1}, {U"abc", U"abc", 0},
      {U"abc", U"abcdef", 3}, {U"kitten", U"sitting", 3},      {U"", U"ab", 2},
      {U"ca", U"abc", 3},  // no edit may touch a swapped pair twice
  };
  for (const auto& [a, b, d] : cases) EXPECT_EQ(edit_distance(a, b), d);
}

TEST(ClassifyInternationalDomain, Table) {
  const std::pair<std::string_view, std::optional<ScriptIssue>> cases[] = {
      {"paypal.com", std::nullopt},
      {"xn--zz.com", ScriptIssue::InvalidName},               // punycode that does not decode
      {"xn--pypal-4ve.com", ScriptIssue::MixedAlphabets},     // Latin with a Cyrillic a
      {"xn--abc-m63bk.jp", std::nullopt},                     // Latin with kana
      {"xn--mxac49a.com", ScriptIssue::MixedAlphabets},       // Greek with Cyrillic
      {"xn--80ak6aa92e.com", ScriptIssue::ForeignLookalike},  // all Cyrillic, reads as apple
      {"xn--e1afmkfd.xn--p1ai", std::nullopt},                // a real Russian word
  };
  for (const auto& [host, issue] : cases)
    EXPECT_EQ(classify_international_domain(host), issue) << host;
}

TEST(DomainsRelated, Table) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"mail.example.com", "example.com", true},
      {"example.com", "example.org", true},
      {"example.com", "sample.com", false},
      {"shop.www.ck", "www.ck", true},  // a site registered as www. on a public suffix
      {"www.ck", "shop.www.ck", true},
  };
  for (const auto& [a, b, related] : cases) {
    EXPECT_EQ(domains_related(parts(a), parts(b)), related) << a << " " << b;
    EXPECT_EQ(domains_related(parts(b), parts(a)), related) << b << " " << a;
  }
}

TEST(LinkTextRisk, Table) {
  SenderHistory history;
  add_known_domain(history.known_domains, parts("northbank.com"));
  const AssessmentContext context(history);
  struct Case {
    std::string_view shown;
    std::string_view host;
    bool vouched;
    int weight;
  };
  const Case cases[] = {
      {"click here", "evil.example", false, 0},
      {"northbank.com", "192.0.2.1", true, 70},
      {"northbank.com", "[2001:db8::1]", true, 70},
      {"northbank.com", "northbank.net", false, 30},
      {"northbank.com", "northbank.net", true, 0},
      {"sender.example", "bit.ly", false, 0},  // shown text belongs with the sender
      {"other.example", "bit.ly", false, 30},
      {"sender.example", "evil.example", false, 30},
      {"northbank.com", "evil.example", false, 70},
      {"northbank.com", "evil.example", true, 30},
      {"northbank.com", "mail.sender.example", false, 70},  // known name shown, prominent
      {"other.example", "mail.sender.example", false, 30},
  };
  for (const Case& c : cases) {
    Facts facts;
    facts.links.total = 1;
    facts.links.checks.push_back({"https://x", std::string(c.shown), std::string(c.host)});
    SenderContext sender{parts("sender.example"), "a@sender.example", context, facts};
    sender.vouched = c.vouched;
    EXPECT_EQ(link_text_risk(sender, facts.links.checks[0]), c.weight) << c.shown << " " << c.host;
  }
}

TEST(HostForms, Table) {
  EXPECT_EQ(strip_brackets("[[::1]]"), "::1");
  EXPECT_TRUE(read_ipv4("192.168.0.1"));
  EXPECT_FALSE(read_ipv4("192.168.0.01"));
  EXPECT_FALSE(read_ipv4("256.1.1.1"));
  EXPECT_FALSE(read_ipv4("1.2.3"));
  EXPECT_TRUE(is_ipv6("::1"));
  EXPECT_FALSE(is_ipv6("example.com"));
  const DomainParts tracked = parts("links.mailchimp.com");
  EXPECT_TRUE(domain_in_list(tracked, std::array<std::string_view, 1>{"mailchimp.com"}));
  EXPECT_FALSE(
      domain_in_list(parts("notmailchimp.com"), std::array<std::string_view, 1>{"mailchimp.com"}));
}

}  // namespace
}  // namespace envelark::safety

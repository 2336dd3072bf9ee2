// Tests of link extraction: counts, hosts, hidden hosts and the link-text checks.
#include "mail-safety/links.h"

#include <gtest/gtest.h>

#include <string>

#include "mail-safety/sanitise.h"

namespace envelark::safety {
namespace {

// Puts both arguments in unescaped, so a case that needs an entity has to spell it out. The rel
// attribute after the href gives the scanner a second attribute to pass over.
std::string link(std::string_view href, std::string_view text) {
  return "<a href=\"" + std::string(href) + "\" rel=\"noopener noreferrer\">" + std::string(text) +
         "</a>";
}

// Covers what counts as a web link, how repeated hosts merge and where the host list stops.
TEST(ExtractLinks, CountsWebLinksAndTheirHosts) {
  EXPECT_EQ(extract_links("<p>No links here.</p>"), LinkFacts{});
  // None of these four is a web URL, so they leave the facts equal to a default `LinkFacts`: not
  // even `total` moves.
  EXPECT_EQ(extract_links(link("mailto:a@example.com", "mail") + link("cid:part", "part") +
                          link("page.html", "page") + link("#top", "top")),
            LinkFacts{});

  std::string ten;
  for (int i = 0; i < 10; ++i)
    ten += link("https://Shop.Example.com/item" + std::to_string(i), "x");
  // Ten different paths on one host count ten times but give one host, in lower case although the
  // links spell it with capitals.
  const LinkFacts same = extract_links(ten);
  EXPECT_EQ(same.total, 10u);
  EXPECT_EQ(same.hosts, std::vector<std::string>{"shop.example.com"});

  // Hosts h0 to h60 are one more than the list holds. The total still reaches 61, and the last
  // host kept is h59, which shows that the first ones seen stay and later ones are left out.
  std::string many;
  for (int i = 0; i < 61; ++i) many += link("http://h" + std::to_string(i) + ".example/", "x");
  const LinkFacts capped = extract_links(many);
  EXPECT_EQ(capped.total, 61u);
  ASSERT_EQ(capped.hosts.size(), 60u);
  EXPECT_EQ(capped.hosts.back(), "h59.example");
}

// The first two links share a host and both carry a user name, so `hidden` holds it once. The
// third has only a password: its host is listed in `hosts` and not in `hidden`.
TEST(ExtractLinks, HostsBehindAUserName) {
  const LinkFacts facts = extract_links(link("http://paypal.com@evil.example/", "x") +
                                        link("http://paypal.com:x@evil.example/", "x") +
                                        link("http://:only-password@other.example/", "x"));
  EXPECT_EQ(facts.total, 3u);
  EXPECT_EQ(facts.hidden, std::vector<std::string>{"evil.example"});
  EXPECT_EQ(facts.hosts, (std::vector<std::string>{"evil.example", "other.example"}));
}

// `href` and `text` are HTML source, entities included. An empty `check` means the link must give
// no check at all, not that the result is left open.
struct CheckCase {
  const char* name;
  std::string href;
  std::string text;
  std::optional<LinkCheck> check;
};

// Each row is a message of one link, run through the whole extraction, so it exercises word
// splitting, trimming, the domain rules and the comparison with the real host together.
TEST(ExtractLinks, LinkTextChecks) {
  const CheckCase cases[] = {
      {"same domain, www on the text", "https://paypal.com/x", "www.paypal.com", std::nullopt},
      {"same domain, subdomain on the host", "https://login.paypal.com/", "paypal.com",
       std::nullopt},
      {"domain used as a subdomain of another site", "https://paypal.com.evil.example/",
       "paypal.com",
       LinkCheck{"https://paypal.com.evil.example/", "paypal.com", "paypal.com.evil.example"}},
      {"a plain call to action", "https://evil.example/", "Sign in now", std::nullopt},
      {"eight words", "https://evil.example/", "one two three four five six seven paypal.com",
       LinkCheck{"https://evil.example/", "paypal.com", "evil.example"}},
      {"nine words", "https://evil.example/", "one two three four five six seven eight paypal.com",
       std::nullopt},
      {"newer top-level domain, bare", "https://evil.example/", "brand.shop", std::nullopt},
      {"newer top-level domain with www", "https://evil.example/", "www.brand.shop",
       LinkCheck{"https://evil.example/", "brand.shop", "evil.example"}},
      {"newer top-level domain with a scheme", "https://evil.example/", "https://brand.shop/a",
       LinkCheck{"https://evil.example/", "brand.shop", "evil.example"}},
      {"file name", "https://evil.example/", "readme.txt", std::nullopt},
      {"file name with www", "https://evil.example/", "www.readme.txt", std::nullopt},
      {"e-mail address", "https://evil.example/", "help@paypal.com", std::nullopt},
      {"scheme, domain, @, domain", "https://evil.example/", "https://paypal.com@other.com",
       LinkCheck{"https://evil.example/", "paypal.com", "evil.example"}},
      {"punctuation and case", "https://evil.example/", "(“PayPal.COM”)!",
       LinkCheck{"https://evil.example/", "paypal.com", "evil.example"}},
      {"soft hyphen and zero-width space", "https://evil.example/", "pay\u00ADpal\u200B.com",
       LinkCheck{"https://evil.example/", "paypal.com", "evil.example"}},
      {"entities in the text", "https://evil.example/", "&lt;paypal.com&gt;",
       LinkCheck{"https://evil.example/", "paypal.com", "evil.example"}},
      {"the first domain-like word decides", "https://paypal.com/", "paypal.com or evil.example",
       std::nullopt},
      {"two-label suffix", "https://evil.example/", "Go to bank.co.uk",
       LinkCheck{"https://evil.example/", "bank.co.uk", "evil.example"}},
      {"host given as a number", "http://3232235521/", "paypal.com",
       LinkCheck{"http://3232235521/", "paypal.com", "192.168.0.1"}},
      {"entities in the href", "https://evil.example/?a=1&amp;b=&quot;2&quot;", "paypal.com",
       LinkCheck{"https://evil.example/?a=1&b=\"2\"", "paypal.com", "evil.example"}},
      // Tenants of one shared hosting domain are different sites.
      {"another tenant's site", "https://evil-tenant.sharepoint.com/s", "contoso.sharepoint.com",
       LinkCheck{"https://evil-tenant.sharepoint.com/s", "contoso.sharepoint.com",
                 "evil-tenant.sharepoint.com"}},
      {"the tenant's own site", "https://www.contoso.sharepoint.com/s", "contoso.sharepoint.com",
       std::nullopt},
      // A browser reads &nbsp; in an attribute as U+00A0; the check must carry the same text.
      {"no-break space in the href", "https://evil.example/a&nbsp;b", "paypal.com",
       LinkCheck{"https://evil.example/a\u00A0b", "paypal.com", "evil.example"}},
  };
  for (const CheckCase& c : cases) {
    const LinkFacts facts = extract_links(link(c.href, c.text));
    // Asserted for rows without a check too, so that a link the scanner failed to read cannot pass
    // as one that agrees with its text.
    EXPECT_EQ(facts.total, 1u) << c.name;
    // Compares the whole list, so a surplus check fails the row as well as a wrong one.
    const std::vector<LinkCheck> expected =
        c.check ? std::vector<LinkCheck>{*c.check} : std::vector<LinkCheck>{};
    EXPECT_EQ(facts.checks, expected) << c.name;
  }
}

// Repeats are judged by URL alone, not by URL and text together.
TEST(ExtractLinks, OneCheckPerUrlAndAtMost200) {
  const LinkFacts twice = extract_links(link("https://evil.example/", "paypal.com") +
                                        link("https://evil.example/", "bank.com"));
  ASSERT_EQ(twice.checks.size(), 1u);
  // The second link names another site, but its URL is already recorded, so the first text stays.
  EXPECT_EQ(twice.checks[0].shown, "paypal.com");

  // The URLs end in 0 to 200, one more than the list of checks holds. The one ending in 199 is the
  // last kept, and the total still counts all 201.
  std::string many;
  for (int i = 0; i < 201; ++i)
    many += link("https://evil.example/" + std::to_string(i), "paypal.com");
  const LinkFacts capped = extract_links(many);
  EXPECT_EQ(capped.total, 201u);
  ASSERT_EQ(capped.checks.size(), 200u);
  EXPECT_EQ(capped.checks.back().url, "https://evil.example/199");
}

// Fixes the limits of the tag scanner on markup written by hand, much of it unlike what the other
// tests build with `link`.
TEST(ExtractLinks, ScannerReadsOnlyQuotedHrefs) {
  struct Row {
    std::string html;
    std::uint32_t total;
  };
  // The title holding "=" and ">" tests both quote rules at once: the tag must not end at that
  // ">", and the "=" must not be read as an attribute. In the row with the unclosed quote no ">"
  // is found outside quotes, so the scan stops with nothing open. "abbr" shows that the whole tag
  // name is compared, not its first letter. The last row has no end tag, and its link is stored
  // when the text runs out.
  const Row rows[] = {
      {"<A HREF='https://a.example/'>x</A>", 1},
      {"<a title=\"x=y>\" href=\"https://a.example/\">x</a>", 1},
      {"<a href = \"https://a.example/\">x</a>", 0},  // the quote must follow the "=" at once
      {"<a href =\"https://a.example/\">x</a>", 1},
      {"<a href=https://a.example/>x</a>", 0},
      {"<a title=x href=\"https://a.example/\">x</a>", 0},
      {"<a href=\"https://a.example/>x</a>", 0},
      {"<a name=\"top\">paypal.com</a>", 0},
      {"<abbr href=\"https://a.example/\">x</abbr>", 0},
      {"<a href=\"https://a.example/\">unclosed <b>text", 1},
  };
  for (const Row& r : rows) EXPECT_EQ(extract_links(r.html).total, r.total) << r.html;

  // Text across tags gets a space at each tag; a new link closes the open one.
  const LinkFacts facts = extract_links(
      "<a href=\"https://evil.example/1\">pay<b>pal.com</b></a>"
      "<a href=\"https://evil.example/2\">see <a href=\"https://evil.example/3\">bank.com</a>");
  EXPECT_EQ(facts.total, 3u);
  // The second link's text is only "see ", cut off by the third link's start tag, so it names no
  // domain. The two checks come from the first and third links.
  ASSERT_EQ(facts.checks.size(), 2u);
  // The space put in at the "b" tag splits the text, so the word that names a domain is "pal.com".
  EXPECT_EQ(facts.checks[0].shown, "pal.com");
  EXPECT_EQ(facts.checks[1].url, "https://evil.example/3");
}

// Runs the real sanitiser first, so a change in how it writes links that the scanner could not
// read would show here. The script link must not be counted, even though its text names a domain.
TEST(ExtractLinks, ReadsTheSanitisersOutput) {
  const std::string cleaned = sanitise_html(
      "<p>Dear customer, <a href=\"https://paypal.com.evil.example/login?a=1&amp;b=2\" "
      "onclick=\"x()\">paypal.com</a> or <a href=\"javascript:alert(1)\">paypal.com</a></p>");
  const LinkFacts facts = extract_links(cleaned);
  EXPECT_EQ(facts.total, 1u);
  ASSERT_EQ(facts.checks.size(), 1u);
  // The stored URL has a plain "&" where the markup has "&amp;".
  EXPECT_EQ(facts.checks[0].url, "https://paypal.com.evil.example/login?a=1&b=2");
}

// The first entity holds an escaped "&lt;" and must lose one level only. The numeric entity and
// "&copy;" lie outside the five and stay as written.
TEST(DecodeBasicEntities, OnlyFiveAndOneLevel) {
  EXPECT_EQ(decode_basic_entities("&amp;lt; &lt;&gt;&quot;&nbsp;&#39;&copy;"),
            "&lt; <>\"\u00A0&#39;&copy;");
}

}  // namespace
}  // namespace envelark::safety

// Tests of registrable domains, the public-suffix look-up and IDNA conversion.
#include "mail-safety/domains.h"

#include <gtest/gtest.h>

namespace envelark::safety {
namespace {

// Checks how a host is split into suffix, registrable domain and name, and how names convert to
// ASCII. Splitting rests on the other two steps: registrable_domain converts the host, asks
// public_suffix for a length and cuts at that point, so a fault in either also shows in the first
// table. Several rows depend on the public-suffix list installed with libpsl and on ICU's tables,
// so an update of those can change results without a change in the code.
struct Case {
  std::string_view input;
  // The four parts are host, domain, name and suffix, in that order, and the comparison covers
  // them all. An empty optional means the text was refused.
  std::optional<DomainParts> expected;
};

TEST(RegistrableDomain, Table) {
  const Case cases[] = {
      {"", std::nullopt},
      {" \t\u00A0", std::nullopt},
      {"...", std::nullopt},
      {"ann@example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"example\\com", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"example.com", DomainParts{"example.com", "example.com", "example", "com"}},
      {"  Mail.Example.COM.. ", DomainParts{"mail.example.com", "example.com", "example", "com"}},
      {"shop.example.co.uk",
       DomainParts{"shop.example.co.uk", "example.co.uk", "example", "co.uk"}},
      {"co.uk", DomainParts{"co.uk", "co.uk", "", "co.uk"}},
      {"com", DomainParts{"com", "com", "", "com"}},
      {"a.b.unknowntld", DomainParts{"a.b.unknowntld", "b.unknowntld", "b", "unknowntld"}},
      {"192.168.0.1", DomainParts{"192.168.0.1", "0.1", "0", "1"}},
      {"Bücher.Example",
       DomainParts{"xn--bcher-kva.example", "xn--bcher-kva.example", "xn--bcher-kva", "example"}},
      {"www.пример.рф", DomainParts{"www.xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai",
                                    "xn--e1afmkfd", "xn--p1ai"}},
      // A name IDNA refuses (a disallowed character) is used as lower-cased.
      {"a\u2488.com", DomainParts{"a\u2488.com", "a\u2488.com", "a\u2488", "com"}},
      {"user.github.io", DomainParts{"user.github.io", "user.github.io", "user", "github.io"}},
      // Each tenant of a shared hosting domain the list leaves out is a domain of its own.
      {"contoso.onmicrosoft.com", DomainParts{"contoso.onmicrosoft.com", "contoso.onmicrosoft.com",
                                              "contoso", "onmicrosoft.com"}},
      {"Mail.Evil-Tenant.OnMicrosoft.com.",
       DomainParts{"mail.evil-tenant.onmicrosoft.com", "evil-tenant.onmicrosoft.com", "evil-tenant",
                   "onmicrosoft.com"}},
      {"onmicrosoft.com", DomainParts{"onmicrosoft.com", "onmicrosoft.com", "", "onmicrosoft.com"}},
      {"contoso-my.sharepoint.com",
       DomainParts{"contoso-my.sharepoint.com", "contoso-my.sharepoint.com", "contoso-my",
                   "sharepoint.com"}},
      {"acme.zendesk.com",
       DomainParts{"acme.zendesk.com", "acme.zendesk.com", "acme", "zendesk.com"}},
      {"eu2.acme.my.salesforce.com",
       DomainParts{"eu2.acme.my.salesforce.com", "acme.my.salesforce.com", "acme",
                   "my.salesforce.com"}},
      {"login-check.blob.core.windows.net",
       DomainParts{"login-check.blob.core.windows.net", "login-check.blob.core.windows.net",
                   "login-check", "blob.core.windows.net"}},
      // The host's own mail stays under its own name.
      {"zendesk.com", DomainParts{"zendesk.com", "zendesk.com", "", "zendesk.com"}},
      // Only whole labels: a name that merely ends in the same letters is not a tenant.
      {"notonmicrosoft.com",
       DomainParts{"notonmicrosoft.com", "notonmicrosoft.com", "notonmicrosoft", "com"}},
  };
  for (const Case& c : cases) EXPECT_EQ(registrable_domain(c.input), c.expected) << c.input;
}

TEST(PublicSuffix, TellsListedSuffixesFromTheDefaultRule) {
  struct Row {
    std::string_view host;
    std::size_t length;
    bool listed;
  };
  // Lengths leave out the dot before the suffix. The tenant row gives 15 for "onmicrosoft.com"
  // because the built-in hosting names are consulted before the list, which would answer 3 for
  // "com". "localhost" has no dot, so the default rule takes all 9 bytes.
  const Row rows[] = {{"example.com", 3, true},         {"example.co.uk", 5, true},
                      {"readme.txt", 3, false},         {"x.xn--p1ai", 8, true},
                      {"10.0.0.1", 1, false},           {"localhost", 9, false},
                      {"a.b.onmicrosoft.com", 15, true}};
  for (const Row& r : rows) {
    const PublicSuffix suffix = public_suffix(r.host);
    EXPECT_EQ(suffix.length, r.length) << r.host;
    EXPECT_EQ(suffix.listed, r.listed) << r.host;
  }
}

TEST(DomainToAscii, ChecksWhatBrowsersCheck) {
  EXPECT_EQ(domain_to_ascii("EXAMPLE.com"), "example.com");
  // Full-width letters and the full-width stop are mapped to their ASCII forms.
  EXPECT_EQ(domain_to_ascii("ＥＸＡＭＰＬＥ．com"), "example.com");
  EXPECT_EQ(domain_to_ascii("faß.de"), "xn--fa-hia.de");  // not the transitional "fass.de"
  // This name and the next are ASCII without an "xn--" label, so they return before ICU is asked.
  EXPECT_EQ(domain_to_ascii("-leading-.example"), "-leading-.example");
  EXPECT_EQ(domain_to_ascii("a..b"), "a..b");
  // The "xn--" prefix rules out the ASCII shortcut, so ICU decodes the label and its error becomes
  // an empty result.
  EXPECT_EQ(domain_to_ascii("xn--zz.com"), std::nullopt);  // not valid Punycode
  // The refusal is visible here, whereas registrable_domain falls back to the lower-cased name.
  EXPECT_EQ(domain_to_ascii("a\u2488.com"), std::nullopt);
  EXPECT_EQ(unicode_lower("ÀÉ STRASSE İ"), "àé strasse i\u0307");
}

}  // namespace
}  // namespace envelark::safety

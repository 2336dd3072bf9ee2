// Tests of tag-list records and the DMARC enforcement test.
#include "mail-safety/bimi.h"

#include <gtest/gtest.h>

namespace envelark::safety {
namespace {

TEST(ParseTagList, Table) {
  // Only the first "=" of a piece splits it, so the "rua" value keeps its "?x=1". Tag names are
  // lower-cased but "Logo.svg" keeps its capitals, and "a=" stays as a pair with an empty value.
  // The version is compared with case, so "v=dmarc1" gives none.
  const std::tuple<std::string_view, std::string_view, std::optional<TagList>> cases[] = {
      {"   ", "DMARC1", std::nullopt},
      {"no pairs here", "DMARC1", std::nullopt},
      {"v=DMARC1;", "DMARC1", TagList{{"v", "DMARC1"}}},
      {"v=DMARC1; rua=mailto:d@example.com?x=1", "DMARC1",
       TagList{{"v", "DMARC1"}, {"rua", "mailto:d@example.com?x=1"}}},
      {" V = BIMI1 ; L = https://example.com/Logo.svg ; a=", "BIMI1",
       TagList{{"v", "BIMI1"}, {"l", "https://example.com/Logo.svg"}, {"a", ""}}},
      {"v=dmarc1; p=reject", "DMARC1", std::nullopt},
      {"p=reject; v=DMARC1", "DMARC1", std::nullopt},
      {"v=BIMI1", "DMARC1", std::nullopt},
  };
  for (const auto& [record, version, tags] : cases)
    EXPECT_EQ(parse_tag_list(record, version), tags) << record;
}

TEST(ReadDmarcPolicy, Table) {
  struct Case {
    std::string_view record;
    bool subdomain;
    bool enforces;
  };
  // The same record appears with both values of `subdomain` where "sp" decides: "p=reject;
  // sp=none" enforces for the domain itself but not below it. Of two "p" tags the first counts, so
  // "p=none; p=reject" doesn't enforce.
  const Case cases[] = {
      {"v=DMARC1; p=reject", false, true},
      {"v=DMARC1; p=reject", true, true},
      {"v=DMARC1; p=quarantine; pct=50", false, false},
      {"v=DMARC1; p=none", false, false},
      {"v=DMARC1; p=reject; sp=none", false, true},
      {"v=DMARC1; p=reject; sp=none", true, false},
      {"v=DMARC1; p=none; sp=reject", true, false},
      {"v=DMARC1; sp=reject", true, false},
      {"V=DMARC1; P=Reject", false, true},
      {"v=dmarc1; p=reject", false, false},
      {"p=reject; v=DMARC1", false, false},
      {"v=DMARC1;", false, false},
      {"v=DMARC1; p=none; p=reject", false, false},
      {"v=DMARC1; p=reject; pct=", false, false},
      {"v=DMARC1; p=reject; PCT=100", false, true},
      {"v=DMARC1; p=reject; pct=100.0", false, false},
      {"v = DMARC1 ; p = reject", false, true},
      {"v=DMARC1; p=quarantine; sp=reject", true, true},
  };
  // The flag is printed too, because the record alone doesn't identify a row.
  for (const Case& c : cases)
    EXPECT_EQ(read_dmarc_policy(c.record, c.subdomain), c.enforces)
        << c.record << " subdomain=" << c.subdomain;
}

}  // namespace
}  // namespace envelark::safety

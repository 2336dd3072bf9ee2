// Tests of the URL subset: schemes as browsers read them, user names and hosts.
#include "mail-safety/url.h"

#include <gtest/gtest.h>

namespace envelark::safety {
namespace {

// Runs two tables of inputs, one through url_scheme and one through parse_web_url, and compares
// each result with its row. Every check prints the row's input, so a failure shows which row it
// came from. A new case needs just a new row.
TEST(UrlScheme, ReadsTheSchemeLikeABrowser) {
  struct Row {
    std::string_view value;
    std::optional<std::string> scheme;
  };
  // The no-break space is the bytes C2 A0 in UTF-8, both above 0x20, so trimming keeps them and
  // the first byte is no letter. In "a b:c" the inner space ends the scan before the colon.
  const Row rows[] = {
      {"https://example.com", "https"},
      {"  JavaScript:alert(1)", "javascript"},
      {"java\tscr\nipt:alert(1)", "javascript"},
      {"\x01\x1F javascript:x", "javascript"},
      {"\u00A0javascript:x", std::nullopt},  // a no-break space is not skipped: relative
      {"cid:part1", "cid"},
      {"//evil.example/x", std::nullopt},
      {"#top", std::nullopt},
      {"page.html", std::nullopt},
      {"a b:c", std::nullopt},
      {"1http://x", std::nullopt},
      {"web+x.y-z:1", "web+x.y-z"},
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(url_scheme(r.value), r.scheme) << r.value;
}

TEST(ParseWebUrl, UserNamesAndHosts) {
  struct Row {
    std::string_view value;
    // False means that no URL is returned; the row's user name and host are then not compared and
    // stay empty.
    bool ok;
    std::string username;
    std::string host;
  };
  // Some rows pin a choice between two readings. "[2001:DB8:0:0:1:0:0:1]" has two zero runs of
  // equal length, and the first is the one shortened. "0300.0250.0.1" is octal, so 0250 is 2 * 64
  // + 5 * 8 = 168.
  const Row rows[] = {
      {"https://Example.COM/path?q#f", true, "", "example.com"},
      {"http:\\\\evil.example\\path", true, "", "evil.example"},
      {"http:evil.example", true, "", "evil.example"},
      {"https:///\\//evil.example", true, "", "evil.example"},
      {"http://paypal.com@evil.example/", true, "paypal.com", "evil.example"},
      {"http://a@b@c.example/", true, "a@b", "c.example"},
      {"http://:secret@host.example/", true, "", "host.example"},
      {"http://user:pw@host.example:8080/", true, "user", "host.example"},
      {"http://host.example\\@evil.example/", true, "", "host.example"},
      {"http://ex%61mple.com/", true, "", "example.com"},
      {"http://0x7f.1/", true, "", "127.0.0.1"},
      {"http://3232235521/", true, "", "192.168.0.1"},
      {"http://0300.0250.0.1/", true, "", "192.168.0.1"},
      {"http://1.2.3.4./", true, "", "1.2.3.4"},
      {"http://[::1]:80/", true, "", "[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", true, "", "[2001:db8::1:0:0:1]"},
      {"http://[::ffff:192.168.0.1]/", true, "", "[::ffff:c0a8:1]"},
      {"http://bücher.example/", true, "", "xn--bcher-kva.example"},
      {"http://EXAMPLE。com/", true, "", "example.com"},
      {"  https://example.com/\n", true, "", "example.com"},
      {"ht\ttps://exa\nmple.com", true, "", "example.com"},
      {"http://256.256.256.256/", false, "", ""},
      {"http://1.2.3.4.5/", false, "", ""},
      {"http://1..2/", false, "", ""},
      {"http://0x/", true, "", "0.0.0.0"},
      {"http://[::1/", false, "", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", false, "", ""},
      {"http://host.example:port/", false, "", ""},
      {"http://host.example:65536/", false, "", ""},
      {"http://user@/", false, "", ""},
      {"http:///", false, "", ""},
      {"http://exa mple.com/", false, "", ""},
      {"http://exa%20mple.com/", false, "", ""},
      {"http://a<b.com/", false, "", ""},
      {"http://xn--zz.com/", false, "", ""},
      {"http://\u00A0.com/", false, "", ""},
      {"mailto:a@example.com", false, "", ""},
      {"ftp://example.com/", false, "", ""},
      {"/relative/path", false, "", ""},
  };
  for (const Row& r : rows) {
    const auto url = parse_web_url(r.value);
    // This must be ASSERT: it leaves the test on a mismatch, whereas the EXPECT lines below let
    // the remaining rows run.
    ASSERT_EQ(url.has_value(), r.ok) << r.value;
    if (!url) continue;
    EXPECT_EQ(url->username, r.username) << r.value;
    EXPECT_EQ(url->host, r.host) << r.value;
  }
}

}  // namespace
}  // namespace envelark::safety

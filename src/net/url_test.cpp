// URLs taken apart and put back, and form encoding both ways.
#include "net/url.h"

#include <gtest/gtest.h>

namespace envelark::net {
namespace {

// Runs tables of inputs through the URL and port parsers and compares the results with written-out
// expectations, then checks the form functions on single strings. The URL cases are also put back
// together with text(), which shows what normalising changed.
TEST(Url, TakesApartAndNormalises) {
  struct Case {
    std::string_view text;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::string back;
  } cases[] = {
      {"HTTPS://Example.COM:443", "https", "example.com", std::nullopt, "/", std::nullopt,
       "https://example.com/"},
      {"http://127.0.0.1:8080/a/b?x=1#f", "http", "127.0.0.1", 8080, "/a/b", "x=1",
       "http://127.0.0.1:8080/a/b?x=1#f"},
      {"http://[::1]:80/cb", "http", "[::1]", std::nullopt, "/cb", std::nullopt, "http://[::1]/cb"},
      {"com.example.app:/?code=1", "com.example.app", std::nullopt, std::nullopt, "/", "code=1",
       "com.example.app:/?code=1"},
      {"about:blank", "about", std::nullopt, std::nullopt, "blank", std::nullopt, "about:blank"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.text);
    // Has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    // The fragment has no column of its own; it is checked only through this text.
    EXPECT_EQ(url->text(), c.back) << c.text;
  }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  for (std::string_view bad :
       {"", "example.com/path", "://x", "1http://x", "http://", "https:///p", "http://a b/",
        "http://x:99999/", "http://x:8a/", "http://[::1/", "http://x/\n"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(Url, ReadsPortNumbersAsSettingsWriteThem) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } cases[] = {{"993", 993},     {"+993", 993},
               {"0993", 993},    {"0", 0},
               {"65535", 65535}, {"65536", {}},
               {"70000", {}},    {"-1", {}},
               {"++1", {}},      {"99a", {}},
               {"", {}},         {"+", {}},
               {" 993", {}},     {"99999999999999999999", {}}};
  // The twenty nines are refused at the fifth digit, where the value reaches 99999, long before
  // they could overflow.
  for (const auto& c : cases) EXPECT_EQ(parse_port_number(c.text), c.port) << c.text;
}

TEST(Form, EncodesAndDecodes) {
  // "é" is two bytes in UTF-8, and each is escaped separately.
  EXPECT_EQ(form_urlencode({{"scope", "a b:c"}, {"x*-._", "é&="}}),
            "scope=a+b%3Ac&x*-._=%C3%A9%26%3D");
  // The doubled "&" adds no pair, the repeated name "a" stays as a second pair, and "%zz" and "%4"
  // come through undecoded.
  const FormPairs pairs = parse_form("a=1&b=x+y%21&&c&a=%zz&d=%4");
  const FormPairs expected = {{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"a", "%zz"}, {"d", "%4"}};
  EXPECT_EQ(pairs, expected);
  // Unlike the form encoding, this writes a space as "%20", escapes "*" and keeps "~".
  EXPECT_EQ(percent_encode("Me+x y@Ex.com-._~*é"), "Me%2Bx%20y%40Ex.com-._~%2A%C3%A9");
}

}  // namespace
}  // namespace envelark::net

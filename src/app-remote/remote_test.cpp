// Which URLs a fetch that mail decides may ask for, and the redirect rule.
#include "app-remote/remote.h"

#include <gtest/gtest.h>

#include <optional>

namespace envelark::app {
namespace {

TEST(AllowedRemoteUrl, RefusesWhatCouldReachTheLocalMachine) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.com/logo.png", true},
      {"HTTPS://Example.COM/", true},
      {"http://example.com/logo.png", false},
      {"ftp://example.com/", false},
      {"data:image/png;base64,AAAA", false},
      {"https://", false},
      {"https:///path", true},  // a browser reads "path" as the host
      {"https://printer.local/x", false},
      {"https://PRINTER.LOCAL/x", false},
      {"https://printer.local./x", true},  // left to the address check of the look-up
      {"https://localhost/", false},
      {"https://LocalHost:8443/", false},
      {"https://localhost.example.com/", true},
      {"https://127.0.0.1/", false},
      {"https://2130706433/", false},
      {"https://0x7f.1/", false},
      {"https://10.1.2.3/", false},
      {"https://[::1]/", false},
      {"https://[fe80::1]/", false},
      {"https://[fd00::1]/", false},
      {"https://[::ffff:192.168.1.1]/", false},
      {"https://[64:ff9b::a00:1]/", false},
      {"https://93.184.216.34/", true},
      {"https://[2001:db8::1]/", true},
      {"https://user:secret@example.com:8443/a?b#c", true},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(is_allowed_remote_url(url), allowed) << url;
}

TEST(RemoteImageRefusal, WithoutAProxyOnlyPublicHttpsPicturesAreAskedFor) {
  using enum ImageRefusal;
  const std::pair<std::string_view, std::optional<ImageRefusal>> cases[] = {
      {"https://news.example/header.png", std::nullopt},
      {"http://news.example/header.png", Insecure},
      {"HTTP://news.example/", Insecure},
      {"http://192.168.1.20/logo.png", Insecure},
      {"https://192.168.1.20/logo.png", NotPublic},
      {"https://0x7f.1/logo.png", NotPublic},
      {"https://[fd00::1]/logo.png", NotPublic},
      {"https://printer.local/logo.png", NotPublic},
      {"https://localhost:8443/logo.png", NotPublic},
      // Not a picture's address at all: nothing is asked for, but no rule of these says why.
      {"ftp://news.example/header.png", std::nullopt},
      {"cid:logo@news.example", std::nullopt},
      {"not an address", std::nullopt},
  };
  const RemoteSettings direct;
  RemoteSettings proxied;
  proxied.image_proxy_base_url = "https://proxy.example";
  for (auto [url, refusal] : cases) {
    EXPECT_EQ(remote_image_refusal(direct, url), refusal) << url;
    EXPECT_EQ(remote_image_refusal(proxied, url), std::nullopt) << url;
  }
}

TEST(RemoteRedirectRule, FollowsAtMostFourAllowedHops) {
  std::vector<std::string> visited = {"https://a.example/"};
  EXPECT_TRUE(remote_redirect_rule("https://b.example/", visited));
  EXPECT_FALSE(remote_redirect_rule("http://b.example/", visited));
  EXPECT_FALSE(remote_redirect_rule("https://127.0.0.1/", visited));
  visited.resize(4, "https://a.example/");
  EXPECT_TRUE(remote_redirect_rule("https://b.example/", visited));
  visited.push_back("https://a.example/");
  EXPECT_FALSE(remote_redirect_rule("https://b.example/", visited));
}

}  // namespace
}  // namespace envelark::app

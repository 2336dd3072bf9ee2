// The address-checked HTTP client against the scripted server on loopback: the local machine is
// out of reach by name, by literal, by redirect and through a proxy setting, while the tests'
// own host entries reach the server.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>

#include "http_peer.h"
#include "net/address.h"
#include "net/http.h"
#include "net/test_support.h"

namespace envelark::net {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<HttpResponse, HttpFailure>;

constexpr std::string_view kHost = "pictures.example.test";

peers::HttpPeer& peer() {
  static peers::HttpPeer server({.tls = true, .dns_name = std::string(kHost)});
  return server;
}

std::string port() { return std::to_string(peer().port()); }

// The outside name as the program would ask for it, sent to the local server by a test entry.
std::string outside(std::string_view path) {
  return "https://" + std::string(kHost) + ":" + port() + std::string(path);
}

HttpOptions checked(bool with_test_entry) {
  HttpOptions options;
  options.public_addresses_only = true;
  options.https_only = true;
  // Generous: five hops, each a new TLS connection to a test server that may share a busy machine.
  options.total_limit = 30s;
  options.extra_ca_file = peer().ca_file();
  options.redirect_rule = [](const std::string&, const std::vector<std::string>& visited) {
    return visited.size() <= 4;
  };
  if (with_test_entry) {
    options.connect_to_for_tests = {std::string(kHost) + ":" + port() + ":127.0.0.1:" + port()};
  }
  return options;
}

Result send(const HttpOptions& options, std::string url) {
  const HttpClient client(options);
  HttpRequest request;
  request.url = std::move(url);
  return run_to_end(client.send(std::move(request)));
}

void expect_not_public(const Result& result) {
  ASSERT_FALSE(result.has_value()) << "status " << result->status;
  // The look-up kept no address: the same as a name that doesn't resolve.
  EXPECT_EQ(result.error().code(), FailureCode::Offline);
  EXPECT_EQ(result.error().detail(), kNotPublic);
}

TEST(PublicHttpClientPeer, NeverReachesTheLocalMachineWithoutATestEntry) {
  const std::string before = peer().log();
  for (const std::string& url :
       {"https://localhost:" + port() + "/echo", "https://127.0.0.1:" + port() + "/echo",
        "https://[::1]:" + port() + "/echo", "https://2130706433:" + port() + "/echo",
        "https://[::ffff:127.0.0.1]:" + port() + "/echo"}) {
    SCOPED_TRACE(url);
    expect_not_public(send(checked(true), url));
  }
  EXPECT_EQ(peer().log(), before);
}

TEST(PublicHttpClientPeer, ATestEntryReachesTheServerUnderItsOutsideName) {
  const auto result = send(checked(true), outside("/echo"));
  ASSERT_TRUE(result.has_value()) << result.error().detail();
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(result->body.starts_with("GET /echo HTTP/"));
}

TEST(PublicHttpClientPeer, RedirectsAreCheckedHopByHop) {
  // Four hops in a row are followed, the fifth redirect is the answer.
  const auto four = send(checked(true), outside("/hops/4"));
  ASSERT_TRUE(four.has_value()) << four.error().detail();
  EXPECT_EQ(four->status, 200);
  EXPECT_EQ(four->body, "arrived");
  const auto five = send(checked(true), outside("/hops/5"));
  ASSERT_TRUE(five.has_value()) << five.error().detail();
  EXPECT_EQ(five->status, 302);
  EXPECT_EQ(*five->header("x-hop"), "1");

  // A rule that lets a redirect to the local machine through still meets the socket check.
  const std::string before = peer().log();
  for (const std::string& target :
       {"https://127.0.0.1:" + port() + "/hops/0", "https://localhost:" + port() + "/hops/0"}) {
    SCOPED_TRACE(target);
    expect_not_public(send(checked(true), outside("/to?url=" + target)));
  }
  EXPECT_EQ(peer().log(), before + "GET /to?url=https://127.0.0.1:" + port() +
                              "/hops/0\nGET /to?url=https://localhost:" + port() + "/hops/0\n");

  // A refused redirect is the answer itself.
  HttpOptions refusing = checked(true);
  refusing.redirect_rule = [](const std::string&, const std::vector<std::string>&) {
    return false;
  };
  const auto kept = send(refusing, outside("/hops/1"));
  ASSERT_TRUE(kept.has_value()) << kept.error().detail();
  EXPECT_EQ(kept->status, 302);
}

TEST(PublicHttpClientPeer, ProxySettingsAreNotUsed) {
  // A proxy would connect on the program's behalf, past the address checks; this one refuses.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  const auto result = send(checked(true), outside("/echo"));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(result.has_value()) << result.error().detail();
  EXPECT_EQ(result->status, 200);
}

TEST(PublicHttpClientPeer, TheTimeLimitCoversTheWholeBody) {
  HttpOptions options = checked(true);
  options.total_limit = 2s;
  const auto started = std::chrono::steady_clock::now();
  const auto result = send(options, outside("/stall"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), FailureCode::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace envelark::net

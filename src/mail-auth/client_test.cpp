// Discovery of a service's metadata: the two well-known paths, the checks of the document, and
// one fetch per run however many callers ask at once.
#include "mail-auth/client.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "mail-auth/test_support.h"

namespace envelark::auth {
namespace {

using namespace testing;

// Takes the client instead of building one, so a test can discover twice on the same client and
// see whether the second run sends anything.
AuthResult<std::shared_ptr<const Metadata>> discover(const std::shared_ptr<AuthClient>& client) {
  return run_to_end(discover_metadata(client));
}

// A member of the good document replaced (or, with an empty value, left out).
std::string with(const std::string& name, const std::string& value) {
  // The edit works on the text, so everything outside the one member stays byte for byte the same.
  // The value goes in raw: a JSON string has to bring its own quotes, as R"("true")" does.
  std::string document = good_metadata();
  const std::string key = "\"" + name + "\":";
  // The name has to be a member of the good document, written with no space before its colon,
  // because the position is used as found.
  const std::size_t at = document.find(key);
  std::size_t end = at + key.size();
  // Commas inside an array must not end the value. In ["a","b"], the inner comma is met at depth 1
  // and passed over; the one after the bracket is met at depth 0 and stops the scan.
  int depth = 0;
  for (; end < document.size(); ++end) {
    const char c = document[end];
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (depth == 0 && (c == ',' || c == '}')) break;
  }
  if (value.empty()) {
    // One comma has to go with the member or the JSON breaks. From {"a":1,"b":2}, dropping b takes
    // the comma before it and leaves {"a":1}; dropping a takes the comma after it and leaves
    // {"b":2}.
    const bool last = document[end] == '}';
    return document.substr(0, last ? at - 1 : at) + document.substr(last ? end : end + 1);
  }
  return document.substr(0, at) + key + value + document.substr(end);
}

// A 404, 301 or 204 on the first path counts as no document there and leads to the second. A 503,
// a failed connection or a 200 with a bad document settles the outcome at once, even though a good
// document waits on the second path.
TEST(Discovery, FallsBackToTheSecondPathOnlyWhenTheFirstHasNoDocument) {
  struct Case {
    std::vector<Answer> first;
    std::vector<Answer> second;
    // Empty when discovery should succeed; the token endpoint is then checked instead.
    std::optional<AuthError> error;
    // Zero shows that the first answer was final. The error alone couldn't show it, since a failed
    // second request might end in the same sentence.
    std::size_t second_requests;
  } cases[] = {
      {{{404, ""}}, {{200, good_metadata()}}, std::nullopt, 1},
      {{{301, ""}}, {{200, good_metadata()}}, std::nullopt, 1},
      {{{204, ""}}, {{404, ""}}, AuthError::failed("Sign-in failed. Try again later."), 1},
      {{{503, ""}},
       {{200, good_metadata()}},
       AuthError::offline("The sign-in service isn't working right now (503 Service Unavailable). "
                          "Try again later."),
       0},
      {{{200, good_metadata("https://other.test")}},
       {{200, good_metadata()}},
       AuthError::failed("Sign-in failed. Try again later."),
       0},
      {{{200, "<html>"}},
       {{200, good_metadata()}},
       AuthError::failed("Sign-in failed. Try again later."),
       0},
      {{{0, "",
         net::HttpFailure(
             FailureCode::Connect,
             "Could not connect to https://auth.test/.well-known/oauth-authorization-server")}},
       {{200, good_metadata()}},
       AuthError::offline("Could not connect to "),
       0},
  };
  for (const Case& c : cases) {
    // A new server and client for each case, because a client keeps metadata it has found and
    // would carry it into the next one.
    auto server = std::make_shared<FakeServer>();
    server->script("GET", kFirstPath, c.first);
    server->script("GET", kSecondPath, c.second);
    auto result = discover(fake_client(test_provider(), server));
    if (c.error)
      EXPECT_EQ(result.error(), *c.error) << c.first[0].status;
    else
      EXPECT_EQ((*result)->token_endpoint, "https://auth.test/token");
    EXPECT_EQ(server->count(kSecondPath), c.second_requests) << c.first[0].status;
  }
}

TEST(Discovery, ChecksTheDocument) {
  // Two sentences tell the refusals apart: this one for documents that can't be read or whose
  // issuer or endpoints don't fit, the next for readable ones that lack something the sign-in
  // needs.
  const std::string later = "Sign-in failed. Try again later.";
  const std::string desktop = "This sign-in service doesn't work with desktop apps like Envelark.";
  struct Case {
    std::string document;
    // Some documents are judged both ways: without a registration endpoint, a client that has
    // credentials can go on, while one that must register itself can't.
    bool built_in_client;
    std::optional<std::string> error;
  } cases[] = {
      {good_metadata(), false, std::nullopt},
      {good_metadata("https://auth.test/"), true, later},  // a trailing slash is another issuer
      {with("token_endpoint", R"("https://auth.test")"), true, later},
      {with("token_endpoint", R"("https://auth.test.evil/token")"), true, later},
      {with("revocation_endpoint", R"("https://elsewhere.test/revoke")"), true, later},
      {with("registration_endpoint", "null"), true, std::nullopt},
      {with("registration_endpoint", "null"), false, desktop},
      {with("token_endpoint_auth_methods_supported", R"(["client_secret_basic"])"), true,
       std::nullopt},
      {with("token_endpoint_auth_methods_supported", R"(["client_secret_basic"])"), false, desktop},
      {with("authorization_response_iss_parameter_supported", ""), true, desktop},
      {with("authorization_response_iss_parameter_supported", "false"), true, desktop},
      {with("code_challenge_methods_supported", R"(["plain"])"), true, desktop},
      {with("grant_types_supported", R"(["authorization_code"])"), true, desktop},
      {with("response_types_supported", R"(["token"])"), true, desktop},
      // Unreadable documents.
      {with("grant_types_supported", "null"), true, later},
      {with("token_endpoint", "5"), true, later},
      {with("issuer", ""), true, later},
      {with("response_types_supported", R"(["code",1])"), true, later},
      {with("authorization_response_iss_parameter_supported", R"("true")"), true, later},
      {good_metadata() + " x", true, later},
      {"[" + good_metadata() + "]", true, later},
      {R"({"issuer":"https://auth.test",)" + good_metadata().substr(1), true, later},
      // Members nobody reads may hold anything, even twice.
      {R"({"x":[{"y":null}],"x":1,)" + good_metadata().substr(1), true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto server = std::make_shared<FakeServer>();
    // The second path needs no script, since a 200 on the first ends the search whatever its body
    // holds.
    server->script("GET", kFirstPath, {{200, c.document}});
    OAuthProvider provider = test_provider();
    // Without credentials the client depends on registering itself, which brings the registration
    // rows into play.
    if (!c.built_in_client) provider.client.reset();
    auto result = discover(fake_client(provider, server));
    if (c.error)
      EXPECT_EQ(result.error(), AuthError::failed(*c.error)) << c.document;
    else
      EXPECT_TRUE(result) << c.document;
  }
}

TEST(Discovery, FetchesOncePerRunForEveryoneWaiting) {
  using namespace asio::experimental::awaitable_operators;
  auto server = std::make_shared<FakeServer>();
  // The 404 makes one full discovery cost two requests, so three separate ones would cost six.
  server->script("GET", kFirstPath, {{404, ""}});
  server->script("GET", kSecondPath, {{200, good_metadata()}});
  auto client = fake_client(test_provider(), server);
  // The client comes in as a parameter, not a capture: a coroutine copies its parameters into its
  // own frame, while captures stay in the lambda object.
  auto three = [](std::shared_ptr<AuthClient> client) -> asio::awaitable<int> {
    // The && operator starts the three together and waits for all of them. A failed result is an
    // ordinary value here, not an exception, so it doesn't cancel the others.
    auto [a, b, c] = co_await (discover_metadata(client) && discover_metadata(client) &&
                               discover_metadata(client));
    // These compare the shared pointers, so all three callers must hold the very same object, not
    // just equal contents.
    co_return (a && b && c && *a == *b && *b == *c) ? 1 : 0;
  };
  auto together = three(client);
  EXPECT_EQ(run_to_end(std::move(together)), 1);
  EXPECT_EQ(server->sent().size(), 2u);
  // A later caller is served from what the first run found, so the count stays at two.
  EXPECT_TRUE(discover(client));
  EXPECT_EQ(server->sent().size(), 2u);

  // While the server is down, each caller tries for itself and gets its own error.
  auto down = std::make_shared<FakeServer>();
  down->script("GET", kFirstPath, {{502, ""}});
  auto failing = fake_client(test_provider(), down);
  auto three_failing = [](std::shared_ptr<AuthClient> client) -> asio::awaitable<int> {
    auto [a, b, c] = co_await (discover_metadata(client) && discover_metadata(client) &&
                               discover_metadata(client));
    // Each failed result adds one, so 3 means that no caller was left without its error.
    co_return int(!a) + int(!b) + int(!c);
  };
  auto together_failing = three_failing(failing);
  EXPECT_EQ(run_to_end(std::move(together_failing)), 3);
  // Three requests for three callers: a failure is neither shared nor kept, unlike the success
  // above.
  EXPECT_EQ(down->count(kFirstPath), 3u);
}

}  // namespace
}  // namespace envelark::auth

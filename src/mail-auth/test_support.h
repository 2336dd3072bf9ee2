// A scripted stand-in for the authorization server's HTTP answers, and a way to run one
// coroutine to its end in a test.
#pragma once
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail-auth/client.h"
#include "net/test_support.h"

namespace envelark::auth::testing {

// Replaces the network under an AuthClient, so that tests decide each answer and can look at each
// request. A test scripts a FakeServer, and fake_client builds a client whose http function passes
// requests to fake_send, which records them and plays back the script. The server's mutex guards
// both the script and the record, so tests go through its methods. The providers and the metadata
// text below supply matching settings for such a client or for a real local server.
struct Answer {
  int status = 200;
  std::string body;
  std::optional<net::HttpFailure> failure = std::nullopt;  // no answer at all
};

// Answers by "METHOD url"; each queued answer is used once, the last one stays. Unscripted
// requests get 404.
struct FakeServer {
  std::mutex mutex;
  std::map<std::string, std::deque<Answer>> answers;
  std::vector<net::HttpRequest> requests;

  void script(const std::string& method, const std::string& url, std::vector<Answer> queue) {
    std::lock_guard lock(mutex);
    // Scripting the same method and URL again replaces what was left of the earlier queue. An
    // empty queue counts as unscripted.
    answers[method + " " + url] = {queue.begin(), queue.end()};
  }
  std::vector<net::HttpRequest> sent() {
    std::lock_guard lock(mutex);
    return requests;
  }
  std::size_t count(const std::string& url) {
    std::lock_guard lock(mutex);
    // Counts by URL alone, whatever the method, and includes requests that got a 404 or a failure.
    return static_cast<std::size_t>(std::ranges::count_if(
        requests, [&](const net::HttpRequest& request) { return request.url == url; }));
  }
};

inline asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> fake_send(
    std::shared_ptr<FakeServer> server, net::HttpRequest request) {
  Answer answer{404, {}, std::nullopt};
  {
    // The lock ends with this block, before the coroutine suspends. Held across the wait, it could
    // block the thread that has to resume this coroutine as soon as another caller wanted it.
    std::lock_guard lock(server->mutex);
    server->requests.push_back(request);
    auto it = server->answers.find(request.method + " " + request.url);
    if (it != server->answers.end() && !it->second.empty()) {
      answer = it->second.front();
      // The last answer is never removed: with 500 and 200 queued, the first request gets 500 and
      // every later one 200.
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  // A real answer takes a while: other callers run meanwhile.
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
  co_await pause.async_wait(asio::use_awaitable);
  // A scripted failure wins over the status and body, which are then ignored.
  if (answer.failure) co_return std::unexpected(*answer.failure);
  net::HttpResponse response;
  response.status = answer.status;
  response.body = answer.body;
  co_return response;
}

inline std::shared_ptr<AuthClient> fake_client(OAuthProvider provider,
                                               std::shared_ptr<FakeServer> server) {
  auto client = std::make_shared<AuthClient>();
  client->provider = std::move(provider);
  // The function holds its own share of the server, so the server lives as long as the client,
  // while the test's pointer still sees the requests.
  client->http = [server](net::HttpRequest request) {
    return fake_send(server, std::move(request));
  };
  return client;
}

// The local authorization server (tests/peers/oauth_server.py) at `base_url` as a service with
// no built-in client.
inline OAuthProvider local_server_provider(const std::string& base_url) {
  OAuthProvider provider;
  provider.name = "Local";
  provider.issuer = base_url;
  provider.endpoint_bases = {base_url};
  provider.redirect_uri = "http://127.0.0.1/local/callback";
  provider.scope = "mail offline_access";
  provider.mail_scope = "mail";
  return provider;
}

// A service at https://auth.test with a built-in client, and its good metadata document.
inline OAuthProvider test_provider() {
  OAuthProvider provider;
  provider.name = "Test";
  provider.issuer = "https://auth.test";
  provider.endpoint_bases = {"https://auth.test"};
  provider.redirect_uri = "http://127.0.0.1/test/callback";
  provider.scope = "mail offline_access";
  provider.mail_scope = "mail";
  // The client has an id but no secret, so request_token adds no client_secret to its form.
  provider.client = ClientCredentials{"client-1", std::nullopt};
  return provider;
}

// Only the issuer member follows the argument; the endpoints stay at auth.test. Passing another
// issuer thus gives a document that disagrees with test_provider. The argument is pasted in
// unescaped, so it must not hold quotes or backslashes.
inline std::string good_metadata(const std::string& issuer = "https://auth.test") {
  return R"({"issuer":")" + issuer +
         R"(","authorization_endpoint":"https://auth.test/authorize",)"
         R"("token_endpoint":"https://auth.test/token","registration_endpoint":"https://auth.test/register",)"
         R"("revocation_endpoint":"https://auth.test/revoke","response_types_supported":["code"],)"
         R"("grant_types_supported":["authorization_code","refresh_token"],)"
         R"("token_endpoint_auth_methods_supported":["none"],"code_challenge_methods_supported":["S256"],)"
         R"("authorization_response_iss_parameter_supported":true})";
}

// The metadata addresses are written out in full because FakeServer compares whole URLs. This one
// is the OAuth authorization server form, the next the OpenID Connect form.
inline constexpr const char* kFirstPath =
    "https://auth.test/.well-known/oauth-authorization-server";
inline constexpr const char* kSecondPath = "https://auth.test/.well-known/openid-configuration";

using net::run_to_end;

}  // namespace envelark::auth::testing

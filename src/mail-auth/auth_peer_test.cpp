// Discovery, registration, refreshes and revocation through the real HTTP client against the
// local authorization server.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "mail-auth/registration.h"
#include "mail-auth/test_support.h"
#include "mail-auth/token.h"
#include "mail-auth/token_cache.h"
#include "oauth_peer.h"

namespace envelark::auth {
namespace {

using testing::run_to_end;

// Runs discovery, registration, token refreshes and revocation against a server inside the test
// process and checks both the results and the requests that arrived. Each test starts its own
// server and builds clients that trust its CA file; coroutines are driven to their end by
// run_to_end. This recorder stands in for the owner of a grant: the token cache reports renewed
// and refused grants to it, and the tests read its lists afterwards.
struct Events final : GrantEvents {
  std::vector<Grant> saved, rejected;
  asio::awaitable<std::optional<std::string>> grant_renewed(Grant grant) override {
    saved.push_back(std::move(grant));
    co_return std::nullopt;
  }
  asio::awaitable<void> grant_rejected(Grant grant) override {
    rejected.push_back(std::move(grant));
    co_return;
  }
};

// A new client starts with an empty metadata cell, so a test that wants the kept metadata must
// reuse one client, and a test that wants a new fetch must build another.
class AuthServerTest : public ::testing::Test {
 protected:
  OAuthProvider provider() const { return testing::local_server_provider(server_.base_url()); }
  std::shared_ptr<AuthClient> client(OAuthProvider entry) const {
    return build_auth_http_client(std::move(entry), server_.ca_file());
  }
  // Counts by path alone, whatever the method; each comparison adds 0 or 1.
  std::size_t requests_to(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.path == path;
    return count;
  }

  peers::OAuthServer server_;
};

TEST_F(AuthServerTest, DiscoversThroughTheFallbackOncePerRun) {
  // A 404 means no document at this path, so discovery goes on to the second one.
  server_.script("GET /.well-known/oauth-authorization-server",
                 {peers::OAuthServer::Answer{404, {}, "not here"}});
  auto shared = client(provider());
  auto found = run_to_end(discover_metadata(shared));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ((*found)->token_endpoint, server_.base_url() + "/token");
  // The same client answers from its cell, which is why both counts below stay at 1.
  EXPECT_TRUE(run_to_end(discover_metadata(shared)));
  EXPECT_EQ(requests_to("/.well-known/oauth-authorization-server"), 1u);
  EXPECT_EQ(requests_to("/.well-known/openid-configuration"), 1u);
}

TEST_F(AuthServerTest, ReportsServerTroubleAndRefusesAnotherIssuer) {
  server_.script("GET /.well-known/oauth-authorization-server",
                 {peers::OAuthServer::Answer{503, {}, ""}});
  EXPECT_EQ(run_to_end(discover_metadata(client(provider()))).error(),
            AuthError::offline("The sign-in service isn't working right now (503 Service "
                               "Unavailable). Try again later."));
  // A 5xx ends discovery at once, so the second path is never asked.
  EXPECT_EQ(requests_to("/.well-known/openid-configuration"), 0u);

  peers::OAuthServer::Options options;
  // Issuers are compared exactly: one added slash is enough to refuse the document.
  options.issuer = server_.base_url() + "/";
  server_.set_options(options);
  EXPECT_EQ(run_to_end(discover_metadata(client(provider()))).error(),
            AuthError::failed("Sign-in failed. Try again later."));

  // Nobody listening: the transport's own words, without the address asked for.
  OAuthProvider gone = provider();
  // The endpoint bases stay those of the local server, but the request fails before they matter.
  gone.issuer = "https://127.0.0.1:1";
  auto unreachable = run_to_end(discover_metadata(client(gone)));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), AuthError::Kind::Offline);
  EXPECT_EQ(unreachable.error().text().find("https://127.0.0.1:1/.well-known"), std::string::npos);
}

TEST_F(AuthServerTest, RegistersAPublicClient) {
  auto shared = client(provider());
  auto metadata = run_to_end(discover_metadata(shared));
  ASSERT_TRUE(metadata);
  auto registered = run_to_end(register_client(shared, *metadata));
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_FALSE(registered->empty());
  for (const auto& request : server_.requests()) {
    if (request.path == "/register") {
      // The body sent must be exactly what registration_body makes for the same service entry.
      EXPECT_EQ(request.body, registration_body(provider()));
    }
  }
}

TEST_F(AuthServerTest, RefreshesFollowRotationUntilTheGrantIsRevoked) {
  const auto issued = server_.issue_token("alice", "mail offline_access");
  auto events = std::make_shared<Events>();
  // The cache gets the issued refresh token but not the issued access token, so its first call has
  // to refresh.
  TokenCache cache(client(provider()), events, Grant{"control", issued.refresh_token, "mail"},
                   std::nullopt);
  auto first = run_to_end(cache.access_token());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_NE(*first, issued.access_token);
  // The renewed grant was handed over by the time the access token came back, and it carries a new
  // refresh token.
  ASSERT_EQ(events->saved.size(), 1u);
  const std::string rotated = events->saved[0].refresh_token;
  EXPECT_NE(rotated, issued.refresh_token);
  EXPECT_EQ(run_to_end(cache.access_token()), first);  // fresh: no second request
  EXPECT_EQ(requests_to("/token"), 1u);

  // Dropping the access token forces another refresh, which works only if the cache now uses the
  // rotated refresh token; a second saved grant shows it did.
  run_to_end(cache.forget_access_token());
  auto second = run_to_end(cache.access_token());
  ASSERT_TRUE(second);
  EXPECT_EQ(events->saved.size(), 2u);

  // Taken before the revocation, so that it can be compared with the grant reported as rejected.
  const Grant held = run_to_end(cache.current_grant());
  // Revoked through a separate client, so the cache only finds out when its next refresh is
  // refused.
  EXPECT_TRUE(run_to_end(revoke_grant(client(provider()), held)));
  run_to_end(cache.forget_access_token());
  EXPECT_EQ(run_to_end(cache.access_token()),
            std::unexpected(provider::SyncError::needs_sign_in()));
  ASSERT_EQ(events->rejected.size(), 1u);
  EXPECT_EQ(events->rejected[0], held);
}

}  // namespace
}  // namespace envelark::auth

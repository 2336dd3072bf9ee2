// Registering a public client: the request's body, the reading and checking of the answer; and
// the revocation request.
#include "mail-auth/registration.h"

#include <gtest/gtest.h>

#include "mail-auth/test_support.h"

namespace envelark::auth {
namespace {

using namespace testing;

// Checks registration and revocation against a scripted server, without a network. The first test
// compares the request body with a literal and then sends it through register_client; the second
// feeds statuses and bodies straight into read_registration_answer; the third looks at the form
// that revoke_grant posts. Coroutines are driven by run_to_end, and what went out is read back
// from the fake server's list of sent requests.
TEST(Registration, SendsTheSortedCompactBody) {
  const OAuthProvider fastmail = fastmail_provider();
  const std::string body = registration_body(fastmail);
  // The literal fixes the member order and the absence of spaces, so reordering the writer calls
  // in registration_body fails here.
  EXPECT_EQ(body,
            R"({"client_name":"Envelark","grant_types":["authorization_code","refresh_token"],)"
            R"("redirect_uris":["http://127.0.0.1/fastmail/callback"],"response_types":["code"],)"
            R"("scope":"urn:ietf:params:oauth:scope:mail urn:ietf:params:jmap:core )"
            R"(https://www.fastmail.com/dev/maskedemail offline_access",)"
            R"("software_id":"1ee69771-ac63-4820-8df0-bb4d528ec334","software_version":"0.2.1",)"
            R"("token_endpoint_auth_method":"none"})");

  auto server = std::make_shared<FakeServer>();
  // The scripted answer holds a client id alone, which is enough: the scope and redirect checks
  // run only when the answer names those members.
  server->script("POST", "https://auth.test/register", {{201, R"({"client_id":"new"})"}});
  OAuthProvider provider = test_provider();
  provider.client.reset();
  auto metadata = std::make_shared<const Metadata>(*parse_metadata(good_metadata()));
  EXPECT_EQ(run_to_end(register_client(fake_client(provider, server), metadata)), "new");
  const net::HttpRequest sent = server->sent().at(0);
  EXPECT_EQ(sent.headers.at(0).value, "application/json");
  EXPECT_EQ(sent.body, registration_body(provider));

  // The shared metadata is const, so the endpoint is removed from a copy. register_client must
  // then fail before it sends anything.
  Metadata without = *metadata;
  without.registration_endpoint.reset();
  EXPECT_EQ(
      run_to_end(
          register_client(fake_client(provider, server), std::make_shared<const Metadata>(without)))
          .error(),
      AuthError::failed("This sign-in service doesn't work with desktop apps like Envelark."));
}

TEST(Registration, ChecksTheAnswer) {
  const OAuthProvider fastmail = fastmail_provider();
  const std::string all_scopes =
      "urn:ietf:params:oauth:scope:mail urn:ietf:params:jmap:core "
      "https://www.fastmail.com/dev/maskedemail offline_access";
  const std::string later = "Sign-in failed. Try again later.";
  // Each case is one answer and its exact result. Extra scopes and unknown members are accepted,
  // while a missing scope, a redirect differing by one slash, a repeated client_id and an absent
  // client_id each fail. Explicit nulls for scope and redirect_uris count as absent.
  struct Case {
    int status;
    std::string body;
    AuthResult<std::string> result;
  } cases[] = {
      {201, R"({"client_id":"c"})", "c"},
      {200,
       R"({"client_id":"c","scope":")" + all_scopes +
           R"( extra","client_id_issued_at":1,)"
           R"("client_secret_expires_at":0,"redirect_uris":["http://127.0.0.1/fastmail/callback"]})",
       "c"},
      {201,
       R"({"client_id":"c","scope":"urn:ietf:params:oauth:scope:mail urn:ietf:params:jmap:core offline_access"})",
       std::unexpected(
           AuthError::failed("Envelark needs access to your mail. Sign in again and allow it."))},
      {201, R"({"client_id":"c","redirect_uris":["http://127.0.0.1/fastmail/callback/"]})",
       std::unexpected(AuthError::failed(later))},
      {201, R"({"client_id":"c","client_id":"d"})", std::unexpected(AuthError::failed(later))},
      {201, R"({"scope":null})", std::unexpected(AuthError::failed(later))},
      {201, R"({"client_id":"c","scope":null,"redirect_uris":null})", "c"},
      {400, "",
       std::unexpected(
           AuthError::failed("The sign-in service turned Envelark down (400 Bad Request)."))},
      {302, "",
       std::unexpected(AuthError::failed("The sign-in service turned Envelark down (302 Found)."))},
      {502, "",
       std::unexpected(AuthError::offline(
           "The sign-in service isn't working right now (502 Bad Gateway). Try again later."))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_registration_answer(fastmail, c.status, c.body), c.result) << c.body;
}

TEST(Revocation, PostsTheRefreshTokenWhereTheServiceTakesIt) {
  auto server = std::make_shared<FakeServer>();
  server->script("GET", kFirstPath, {{200, good_metadata()}});
  // A 400 is scripted on purpose: revocation still succeeds, since only a request that gets no
  // answer is an error.
  server->script("POST", "https://auth.test/revoke", {{400, ""}});
  auto client = fake_client(test_provider(), server);
  EXPECT_TRUE(run_to_end(revoke_grant(client, {"client-1", "R 1", "mail"})));
  // The space in the token "R 1" becomes a plus sign in the form encoding.
  EXPECT_EQ(server->sent().back().body,
            "client_id=client-1&token=R+1&token_type_hint=refresh_token");

  // A service without a revocation endpoint: nothing is sent.
  auto plain = std::make_shared<FakeServer>();
  std::string document = good_metadata();
  // Cuts the member out by position and length, trailing comma included, so it works only while
  // good_metadata() spells the member exactly like this.
  document.replace(document.find(R"("revocation_endpoint")"),
                   std::string(R"("revocation_endpoint":"https://auth.test/revoke",)").size(), "");
  plain->script("GET", kFirstPath, {{200, document}});
  EXPECT_TRUE(run_to_end(revoke_grant(fake_client(test_provider(), plain), {"c", "r", "s"})));
  // The single request is the metadata look-up; no revocation follows it.
  EXPECT_EQ(plain->sent().size(), 1u);
}

}  // namespace
}  // namespace envelark::auth

// Token requests: the form on the wire and the sorting of every kind of answer.
#include "mail-auth/token.h"

#include <gtest/gtest.h>

#include "mail-auth/test_support.h"

namespace envelark::auth {
namespace {

using namespace testing;

// The caller's pairs keep their order, and the client secret, when the provider has one, follows
// them. Values are form-encoded: "R 1" becomes "R+1", and the "&" in the secret becomes "%26",
// which keeps it from being read as the start of another pair.
TEST(TokenRequest, PostsTheCallersPairsAndTheSecretLast) {
  for (bool secret : {false, true}) {
    auto server = std::make_shared<FakeServer>();
    server->script("GET", kFirstPath, {{200, good_metadata()}});
    server->script("POST", "https://auth.test/token",
                   {{200, R"({"access_token":"A","token_type":"Bearer","expires_in":3600})"}});
    OAuthProvider provider = test_provider();
    // Set before fake_client is given the provider, so that the client is built with the secret in
    // place.
    if (secret) provider.client->client_secret = "s&cret";
    auto client = fake_client(provider, server);
    auto answer = run_to_end(request_token(
        client,
        {{"client_id", "client-1"}, {"grant_type", "refresh_token"}, {"refresh_token", "R 1"}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->access_token, "A");
    // The metadata GET goes out first, so the token POST is the last request sent.
    const net::HttpRequest sent = server->sent().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.headers.at(0).name, "content-type");
    EXPECT_EQ(sent.headers.at(0).value, "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body,
              std::string("client_id=client-1&grant_type=refresh_token&refresh_token=R+1") +
                  (secret ? "&client_secret=s%26cret" : ""));
  }
}

// Leaves "plain" where the metadata offered the "S256" challenge method. Discovery then refuses
// the service, and the request ends there with discovery's own error, before anything is posted to
// the token address.
TEST(TokenRequest, DiscoveryFailureSendsNothing) {
  auto server = std::make_shared<FakeServer>();
  // The 6 covers S256 with its two quotation marks. The search and the replacement work on
  // separate copies, so good_metadata() must return the same text at each call; if the text were
  // not found, replace would throw.
  server->script(
      "GET", kFirstPath,
      {{200, good_metadata().replace(good_metadata().find("\"S256\""), 6, "\"plain\"")}});
  auto answer = run_to_end(request_token(fake_client(test_provider(), server), {{"a", "b"}}));
  EXPECT_EQ(
      answer.error(),
      AuthError::failed("This sign-in service doesn't work with desktop apps like Envelark."));
  EXPECT_EQ(server->count("https://auth.test/token"), 0u);
}

// The status is weighed before the body: invalid_grant asks for a new sign-in under 400 but counts
// as offline under 503. Within the 4xx answers, "temporary":true turns invalid_grant into a plain
// rejection, and invalid_client asks for a sign-in whatever its description says.
TEST(TokenAnswers, AreSortedByStatusAndError) {
  // Used when the answer gives no description of its own, or when its body can't be read as an
  // error. The repeated "error" member is such a body: it ends here and not in a new sign-in,
  // though both copies say invalid_grant.
  const std::string trouble400 =
      "The sign-in service isn't working right now (400 Bad Request). Try again later.";
  // For a 200 whose body is not a usable token: an empty body, a missing token_type, a null
  // access_token, or an expires_in that is a string, a fraction or negative.
  const std::string later = "Sign-in failed. Try again later.";
  struct Case {
    int status;
    std::string body;
    // An error_description that is present but empty is still used, giving failed(""); one that is
    // absent gives the status sentence.
    AuthResult<TokenResponse> result;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", std::unexpected(AuthError::sign_in_needed())},
      {400, R"({"error":"invalid_grant","temporary":true,"error_description":"busy"})",
       std::unexpected(AuthError::rejected("busy"))},
      {400, R"({"error":"invalid_grant","temporary":true})",
       std::unexpected(AuthError::rejected(trouble400))},
      {401, R"({"error":"invalid_client","error_description":"who?"})",
       std::unexpected(AuthError::sign_in_needed())},
      {400, R"({"error":"invalid_request","error_description":"bad form"})",
       std::unexpected(AuthError::failed("bad form"))},
      {400, R"({"error":"invalid_request","error_description":""})",
       std::unexpected(AuthError::failed(""))},
      {400, R"({"error":"invalid_request","error_uri":"https://x"})",
       std::unexpected(AuthError::failed(trouble400))},
      {403, "<html>no</html>",
       std::unexpected(AuthError::failed(
           "The sign-in service isn't working right now (403 Forbidden). Try again later."))},
      {302, "",
       std::unexpected(AuthError::failed(
           "The sign-in service isn't working right now (302 Found). Try again later."))},
      {400, R"({"error":"invalid_grant","error":"invalid_grant"})",
       std::unexpected(AuthError::failed(trouble400))},
      {503, R"({"error":"invalid_grant"})",
       std::unexpected(AuthError::offline("The sign-in service isn't working right now (503 "
                                          "Service Unavailable). Try again later."))},
      {200, "", std::unexpected(AuthError::failed(later))},
      {200, R"({"access_token":"A","token_type":"bearer","expires_in":"3600"})",
       std::unexpected(AuthError::failed(later))},
      {200, R"({"access_token":"A","token_type":"bearer","expires_in":36.5})",
       std::unexpected(AuthError::failed(later))},
      {200, R"({"access_token":"A","token_type":"bearer","expires_in":-1})",
       std::unexpected(AuthError::failed(later))},
      {200, R"({"access_token":"A","expires_in":3600})", std::unexpected(AuthError::failed(later))},
      {200, R"({"access_token":null,"token_type":"bearer","expires_in":3600})",
       std::unexpected(AuthError::failed(later))},
  };
  for (const Case& c : cases) EXPECT_EQ(read_token_answer(c.status, c.body), c.result) << c.body;
}

// Any of the optional members may be absent or null, and both read as no value. A 201 is accepted
// like a 200, white space around the object is allowed, and the unknown member "extra" is passed
// over.
TEST(TokenAnswers, ReadTheOptionalMembers) {
  auto full = read_token_answer(
      201, R"( {"access_token":"A","token_type":"bearer","expires_in":18446744073709551615,
          "refresh_token":"R","scope":"s","id_token":"h.p.s","username":"u","extra":[1]} )");
  ASSERT_TRUE(full);
  // The largest 64-bit number is kept exactly, so code that adds a lifetime to a time must expect
  // it. At the other end, the second answer shows that 0 is accepted too.
  EXPECT_EQ(full->expires_in, UINT64_MAX);
  EXPECT_EQ(full->refresh_token, "R");
  EXPECT_EQ(full->scope, "s");
  EXPECT_EQ(full->id_token, "h.p.s");
  EXPECT_EQ(full->username, "u");
  auto nulls = read_token_answer(200, R"({"access_token":"A","token_type":"bearer","expires_in":0,
      "refresh_token":null,"scope":null,"id_token":null,"username":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->refresh_token);
  EXPECT_FALSE(nulls->scope);
}

}  // namespace
}  // namespace envelark::auth

// The offline steps of a sign-in: random values, the authorization URL, the window's page and
// redirect checks, the redirect's reading and the acceptance of token answers.
#include "mail-auth/oauth.h"

#include <gtest/gtest.h>

#include "net/base64.h"

namespace envelark::auth {
namespace {

// The query's names in order.
std::vector<std::string> names_of(const std::string& url) {
  // Repeated names are kept, so a parameter sent twice shows up in a comparison. The URL has to be
  // readable, since the parse result is used without a check.
  std::vector<std::string> names;
  for (auto& [name, value] : net::parse_form(net::parse_url(url)->query.value_or("")))
    names.push_back(name);
  return names;
}

std::string value_of(const std::string& url, const std::string& name) {
  for (auto& [key, value] : net::parse_form(net::parse_url(url)->query.value_or("")))
    if (key == name) return value;
  return "<none>";
}

TEST(RandomValues, AreFortyThreeUrlSafeCharactersAndDiffer) {
  const std::string a = new_random_token(), b = new_random_token();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  // Decoding back to 32 bytes shows that the whole random array went into the text.
  EXPECT_EQ(net::base64url_decode(a)->size(), 32u);
  // The challenge of RFC 7636's own example.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthorizationUrl, CarriesTheParametersInOrder) {
  const OAuthProvider google = google_provider("123-abc.apps.googleusercontent.com", std::nullopt);
  // The last label comes first and the part that is the client's own comes last.
  EXPECT_EQ(google.redirect_uri, "com.googleusercontent.apps.123-abc:/");
  // Neither a login hint nor a JMAP session is set here, so the list below must hold neither
  // "login_hint" nor "resource".
  auto url = authorization_url(
      google, {"https://accounts.google.com/o/oauth2/v2/auth", "123-abc.apps.googleusercontent.com",
               "verifier", "st", std::nullopt});
  ASSERT_TRUE(url);
  // The list is complete: a parameter that is added, lost or moved fails the comparison. The last
  // three come from the provider's extra_params.
  const std::vector<std::string> google_names = {"client_id",
                                                 "redirect_uri",
                                                 "response_type",
                                                 "scope",
                                                 "code_challenge",
                                                 "code_challenge_method",
                                                 "state",
                                                 "prompt",
                                                 "access_type",
                                                 "enable_granular_consent",
                                                 "include_granted_scopes"};
  EXPECT_EQ(names_of(*url), google_names);
  // Looks at the raw URL because parsing would hide the encoding: spaces become "+", and ":" and
  // "/" are percent-encoded. The closing "&" shows that the scope ends there.
  EXPECT_NE(url->find("scope=profile+email+https%3A%2F%2Fmail.google.com%2F&"), std::string::npos);
  // The URL carries the challenge; the verifier has to stay out of it, as it later proves who
  // started the sign-in.
  EXPECT_EQ(value_of(*url, "code_challenge"), pkce_challenge("verifier"));
  EXPECT_EQ(value_of(*url, "prompt"), "consent");

  const OAuthProvider fastmail = fastmail_provider();
  // This endpoint brings a query of its own, and both optional parameters are present: the hint
  // from the request and the resource from the provider.
  url = authorization_url(fastmail, {"https://api.fastmail.com/oauth/authorize?lang=en", "cid", "v",
                                     "st", std::string("me@fastmail.com")});
  ASSERT_TRUE(url);
  const std::vector<std::string> fastmail_names = {"lang",
                                                   "client_id",
                                                   "redirect_uri",
                                                   "response_type",
                                                   "scope",
                                                   "code_challenge",
                                                   "code_challenge_method",
                                                   "state",
                                                   "prompt",
                                                   "login_hint",
                                                   "resource"};
  EXPECT_EQ(names_of(*url), fastmail_names);
  // The endpoint's query is continued with "&"; a second "?" would make the rest part of the value
  // of lang.
  EXPECT_TRUE(url->starts_with("https://api.fastmail.com/oauth/authorize?lang=en&client_id=cid&"));
  // The resource closes the URL because this provider has no extra parameters to follow it.
  EXPECT_TRUE(url->ends_with("&resource=https%3A%2F%2Fapi.fastmail.com%2Fjmap%2Fsession"));

  // An endpoint that can't be parsed gives an error result, not a broken URL.
  auto bad = authorization_url(fastmail, {"not a url", "cid", "v", "st", std::nullopt});
  EXPECT_EQ(bad.error(), AuthError::failed("Sign-in failed. Try again later."));
}

TEST(RedirectMatch, ComparesSchemeHostPortAndPathOnly) {
  const std::string fastmail = "http://127.0.0.1/fastmail/callback";
  struct Case {
    // The rows change one part at a time. Port 80 written out equals the http default and an
    // upper-case scheme equals a lower-case one, but a slash added to the path makes it a
    // different address.
    std::string_view redirect, url;
    bool matches;
  } cases[] = {
      {fastmail, "http://127.0.0.1/fastmail/callback?code=c&state=s", true},
      {fastmail, "HTTP://127.0.0.1:80/fastmail/callback#x", true},
      {fastmail, "http://127.0.0.1:8080/fastmail/callback?code=c", false},
      {fastmail, "https://127.0.0.1/fastmail/callback?code=c", false},
      {fastmail, "http://127.0.0.1/fastmail/callback/?code=c", false},
      {fastmail, "not a url", false},
      {"com.example.app:/", "com.example.app:/?code=c&state=s", true},
      {"com.example.app:/", "com.example.other:/?code=c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(redirect_matches(c.redirect, c.url), c.matches) << c.url;
}

TEST(SignInPages, AreHttpsAndForFastmailItsOwnDomains) {
  // The first is an empty optional, which means no restriction by domain; the second restricts
  // pages to one domain.
  const std::optional<std::vector<std::string>> any,
      fastmail = std::vector<std::string>{"fastmail.com"};
  struct Case {
    // A reference to one of the two locals above, which outlive the table.
    const std::optional<std::vector<std::string>>& domains;
    std::string_view url;
    bool allowed;
  } cases[] = {
      {any, "https://accounts.google.com/signin", true},
      {any, "http://accounts.google.com/signin", false},
      {any, "https:///nohost", false},
      {fastmail, "https://fastmail.com/login", true},
      {fastmail, "https://www.fastmail.com/login", true},
      {fastmail, "https://evilfastmail.com/login", false},
      {fastmail, "https://fastmail.com.evil.test/", false},
      {fastmail, "about:blank#x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sign_in_page_allowed(c.domains, c.url), c.allowed) << c.url;
  // A list that is present but empty allows nothing, unlike the missing list in the rows above.
  EXPECT_FALSE(sign_in_page_allowed(std::vector<std::string>{}, "https://fastmail.com/"));
}

TEST(AuthorizationResponse, ChecksStateThenIssuerThenReadsTheAnswer) {
  const std::string base = "http://127.0.0.1/cb?";
  // The state and issuer that the call below expects, with the issuer percent-encoded as in a real
  // query. Rows that start with it pass both checks and so test what comes after them.
  const std::string good = "state=S&iss=https%3A%2F%2Fauth.test";
  struct Case {
    std::string query;
    // The sentences reveal the order of the checks. A wrong state together with access_denied must
    // read as expired, not declined, and a code without an issuer is refused. A description of
    // "+++" decodes to three spaces and counts as none.
    AuthResult<std::string> result;
  } cases[] = {
      {good + "&code=C", "C"},
      {"", std::unexpected(AuthError::failed("That sign-in had expired. Try again."))},
      {"state=T&iss=https%3A%2F%2Fauth.test&error=access_denied",
       std::unexpected(AuthError::failed("That sign-in had expired. Try again."))},
      {"state=S&code=C", std::unexpected(AuthError::failed("Sign-in failed. Try again."))},
      {"state=S&iss=https%3A%2F%2Fother.test&code=C",
       std::unexpected(AuthError::failed("Sign-in failed. Try again."))},
      {good + "&error=access_denied&error_description=+++",
       std::unexpected(AuthError::declined(std::nullopt))},
      {good + "&error=access_denied&error_description=+Not+allowed+",
       std::unexpected(AuthError::declined("Not allowed"))},
      {good + "&error=server_error",
       std::unexpected(
           AuthError::failed("The sign-in page reported a problem (server_error). Try again."))},
      {good, std::unexpected(AuthError::failed("The answer had no code in it."))},
      {"state=X&" + good + "&code=C", "C"},  // a repeated name: the later value counts
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_authorization_response(base + c.query, "S", "https://auth.test"), c.result)
        << c.query;
}

// Leaves the optional members empty, as bearer_token doesn't look at them.
TokenResponse answer(std::string type, std::uint64_t expires_in) {
  TokenResponse response;
  response.access_token = "tok";
  response.token_type = std::move(type);
  response.expires_in = expires_in;
  return response;
}

TEST(BearerToken, AcceptsBearerInAnyCaseAndClampsTheLifetime) {
  // One fixed time for all calls, so that expiry times can be compared exactly.
  const auto now = TokenClock::now();
  for (const char* type : {"bearer", "Bearer", "BEARER", "BeArEr"}) {
    auto token = bearer_token(answer(type, 60), now);
    ASSERT_TRUE(token) << type;
    EXPECT_EQ(token->expires_at, now + std::chrono::seconds(60));
  }
  // The type is not trimmed and must match in full, so a trailing space or letter is enough to
  // refuse it.
  for (const char* type : {"bearer ", "mac", "", "bearerx"})
    EXPECT_EQ(bearer_token(answer(type, 60), now).error(),
              AuthError::failed("Sign-in failed. Try again later."))
        << type;
  // A lifetime of zero is accepted and gives a token that expires at the moment it was received.
  EXPECT_EQ(bearer_token(answer("bearer", 0), now)->expires_at, now);
  // The largest lifetime an answer can carry neither wraps the clock nor lands in the past.
  auto forever = bearer_token(answer("bearer", UINT64_MAX), now);
  // A loose bound: the cap gives 3,650 days, and a single year is enough to show that the result
  // lies well in the future.
  EXPECT_GT(forever->expires_at, now + std::chrono::hours(24 * 365));
}

TEST(IdToken, GivesTheEmailClaimOrNothing) {
  // Only the middle part matters to the reader: "h" and "sig" are not valid parts of a real token,
  // and neither is looked at.
  auto token = [](std::string_view payload) {
    return "h." + net::base64url_encode(payload) + ".sig";
  };
  struct Case {
    std::string token;
    // Empty for each way a token can fail: an empty claim, a claim that isn't a string, text after
    // the JSON, no object at all, or no dot. The padded row has a payload of 25 bytes, one more
    // than a multiple of 3, so plain base64 ends it with "==", which the decoder refuses.
    std::optional<std::string> email;
  } cases[] = {
      {token(R"({"email":"a@example.com","sub":"1"})"), "a@example.com"},
      {"h." + net::base64url_encode(R"({"email":"b@example.com"})"), "b@example.com"},
      {token(R"({"email":""})"), std::nullopt},
      {token(R"({"email":5})"), std::nullopt},
      {token(R"({"email":"a@example.com"} x)"), std::nullopt},
      {token("not json"), std::nullopt},
      {token("[1]"), std::nullopt},
      {"h." + net::base64_encode(R"({"email":"a@example.com"})") + ".s", std::nullopt},  // padded
      {"no-dots", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(id_token_email(c.token), c.email) << c.token;
}

TEST(Scopes, MatchWholePiecesCaseSensitively) {
  EXPECT_TRUE(scope_includes("a b mail", "mail"));
  // The double space makes an empty piece, which must not end the search before "mail" is reached.
  EXPECT_TRUE(scope_includes("a  mail", "mail"));
  EXPECT_FALSE(scope_includes("a MAIL", "mail"));
  // A plain text search would find "mail" in here; comparing whole pieces does not.
  EXPECT_FALSE(scope_includes("mailbox", "mail"));
  EXPECT_FALSE(scope_includes("", "mail"));
}

}  // namespace
}  // namespace envelark::auth

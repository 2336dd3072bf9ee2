// The two built-in sign-in services, and the parts of an authorization-code sign-in with PKCE
// that don't talk to the network: random values, the authorization URL, the checks of the
// sign-in window's pages and of the redirect, and the acceptance of a token answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-auth/auth_error.h"
#include "net/url.h"

namespace envelark::auth {

struct ClientCredentials {
  std::string client_id;
  std::optional<std::string> client_secret;
};

// One sign-in service, fixed for the run.
struct OAuthProvider {
  std::string name;                         // shown in titles and sentences
  std::string issuer;                       // metadata is discovered under it
  std::vector<std::string> endpoint_bases;  // every discovered endpoint lies below one of them
  std::string redirect_uri;                 // caught by the sign-in window, never loaded
  std::string scope;                        // requested, space-separated
  std::string mail_scope;                   // a grant without it is no use
  std::vector<std::pair<std::string, std::string>> extra_params;  // end the authorization URL
  std::optional<std::string> jmap_session_url;  // also sent as the "resource" parameter
  std::optional<ClientCredentials> client;      // none: the client registers itself
  std::optional<std::string> userinfo_endpoint;
  std::optional<std::vector<std::string>> sign_in_domains;  // none: any https page
};

// Where the built-in services live. Configuration, not code the user changes; tests point the
// entries at their own servers by building an OAuthProvider directly.
struct GoogleSettings {
  std::string authorization_base = "https://accounts.google.com";
  std::string token_base = "https://oauth2.googleapis.com";
  std::string mail_scope = "https://mail.google.com/";
  std::string userinfo_endpoint = "https://openidconnect.googleapis.com/v1/userinfo";
  // None: the one Google registers for an installed-app client id (google_redirect_uri).
  std::optional<std::string> redirect_uri;
};
struct FastmailSettings {
  std::string api_base = "https://api.fastmail.com";
  std::string masked_email_capability = "https://www.fastmail.com/dev/maskedemail";
  std::string domain = "fastmail.com";
};

// The Google entry for a client id registered as an installed app.
OAuthProvider google_provider(std::string client_id, std::optional<std::string> client_secret,
                              const GoogleSettings& settings = {});
OAuthProvider fastmail_provider(const FastmailSettings& settings = {});

// The custom-scheme redirect URI Google gives an installed-app client id: its labels reversed,
// then ":/" ("1-ab.apps.googleusercontent.com" → "com.googleusercontent.apps.1-ab:/").
std::string google_redirect_uri(std::string_view client_id);

// A monotonic-clock expiry of an access token.
using TokenClock = std::chrono::steady_clock;

struct BearerToken {
  std::string access_token;
  TokenClock::time_point expires_at;
};

// The success answer of the token endpoint.
struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;
  std::optional<std::string> username;
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// 32 bytes from the system's random source, base64url without padding: 43 characters.
std::string new_random_token();
// The S256 challenge of a code verifier.
std::string pkce_challenge(std::string_view verifier);

struct AuthorizationRequest {
  std::string_view authorization_endpoint;
  std::string_view client_id;
  std::string_view code_verifier;
  std::string_view state;
  std::optional<std::string> login_hint;
};
AuthResult<std::string> authorization_url(const OAuthProvider& provider,
                                          const AuthorizationRequest& request);

// Scheme, host, port and path agree (query, fragment and user information aside).
bool redirect_matches(std::string_view redirect_uri, std::string_view url);
// https pages with a host; with domains, only those domains and their subdomains.
bool sign_in_page_allowed(const std::optional<std::vector<std::string>>& domains,
                          std::string_view url);

// The authorization code of the redirect, after its state and issuer are checked.
AuthResult<std::string> read_authorization_response(std::string_view url,
                                                    std::string_view expected_state,
                                                    std::string_view expected_issuer);

// The answer's access token, if its type is bearer. Lifetimes beyond ten years count as ten
// years, so no answer can push the expiry past the clock's range.
AuthResult<BearerToken> bearer_token(TokenResponse response,
                                     TokenClock::time_point now = TokenClock::now());

// The "email" claim of an ID token's payload (unverified); none for anything unreadable or
// an empty claim.
std::optional<std::string> id_token_email(std::string_view id_token);

bool scope_includes(std::string_view scopes, std::string_view scope);

}  // namespace envelark::auth

// The built-in services and the offline steps of an authorization-code sign-in.
#include "mail-auth/oauth.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <ranges>

#include "base/error.h"
#include "mail-core/json.h"
#include "net/base64.h"

namespace envelark::auth {

namespace {

// Ten years of 365 days, 315,360,000 seconds. bearer_token cuts longer lifetimes down to this
// before it does any clock arithmetic.
constexpr auto kLongestTokenLife = std::chrono::seconds(10LL * 365 * 24 * 3600);

// The result is a view into the caller's text, so it must be copied if it is to outlive that text.
// Text of nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The second search can't fail, since a non-space character was just found. For " Not allowed "
  // the first is at 1 and the last at 11, which gives 11 characters.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Folds A to Z only and ignores the locale; other bytes must be identical.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string google_redirect_uri(std::string_view client_id) {
  std::string scheme;
  // Each label goes in front of what is already there: "a.b.c" grows from "a" to "b.a" to "c.b.a".
  // An empty scheme marks the first label, which gets no dot.
  for (auto label : std::views::split(client_id, '.')) {
    std::string part(label.begin(), label.end());
    scheme = scheme.empty() ? part : part + "." + scheme;
  }
  return scheme + ":/";
}

OAuthProvider google_provider(std::string client_id, std::optional<std::string> client_secret,
                              const GoogleSettings& settings) {
  OAuthProvider provider;
  provider.name = "Google";
  provider.issuer = settings.authorization_base;
  // The token endpoint lives on another host than the issuer, so both bases are needed for
  // discovered endpoints to be accepted.
  provider.endpoint_bases = {settings.authorization_base, settings.token_base};
  // Must run before client_id is moved into the credentials below. value_or evaluates its argument
  // even when the settings name a URI, so the id is read in either case.
  provider.redirect_uri = settings.redirect_uri.value_or(google_redirect_uri(client_id));
  provider.scope = "profile email " + settings.mail_scope;
  provider.mail_scope = settings.mail_scope;
  provider.extra_params = {{"access_type", "offline"},
                           {"enable_granular_consent", "true"},
                           {"include_granted_scopes", "true"}};
  provider.client = ClientCredentials{std::move(client_id), std::move(client_secret)};
  provider.userinfo_endpoint = settings.userinfo_endpoint;
  return provider;
}

// Leaves client empty, so this service depends on the client registering itself, and sets no extra
// parameters.
OAuthProvider fastmail_provider(const FastmailSettings& settings) {
  OAuthProvider provider;
  provider.name = "Fastmail";
  provider.issuer = settings.api_base;
  provider.endpoint_bases = {settings.api_base};
  // redirect_matches compares the port too, so a redirect to the same path on port 8080 isn't
  // taken for this one.
  provider.redirect_uri = "http://127.0.0.1/fastmail/callback";
  provider.scope = "urn:ietf:params:oauth:scope:mail urn:ietf:params:jmap:core " +
                   settings.masked_email_capability + " offline_access";
  // The same text stands as a piece of scope above. Change both together, or the scope a grant
  // must have is no longer the one requested.
  provider.mail_scope = "urn:ietf:params:oauth:scope:mail";
  provider.jmap_session_url = settings.api_base + "/jmap/session";
  provider.sign_in_domains = std::vector<std::string>{settings.domain};
  return provider;
}

std::string new_random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
  // filled until all 32 are there.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before it gave any bytes; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Throwing keeps a partly filled array, whose remaining bytes are still zero, from being
      // used as a random value.
      throw Error("the system's random source failed", FailureCode::Local);
    }
    filled += static_cast<std::size_t>(got);
  }
  return net::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Hashes the verifier's characters as they are sent, not the bytes they decode to; the service
// does the same when it compares. The 32-byte digest becomes 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return net::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

AuthResult<std::string> authorization_url(const OAuthProvider& provider,
                                          const AuthorizationRequest& request) {
  // Parsed, not just appended to, because a discovered endpoint may already carry a query.
  auto url = net::parse_url(request.authorization_endpoint);
  if (!url) return std::unexpected(AuthError::failed(kTryLater));
  net::FormPairs pairs = {
      {"client_id", std::string(request.client_id)},
      {"redirect_uri", provider.redirect_uri},
      {"response_type", "code"},
      {"scope", provider.scope},
      {"code_challenge", pkce_challenge(request.code_verifier)},
      {"code_challenge_method", "S256"},
      {"state", std::string(request.state)},
      {"prompt", "consent"},
  };
  if (request.login_hint) pairs.emplace_back("login_hint", *request.login_hint);
  if (provider.jmap_session_url) pairs.emplace_back("resource", *provider.jmap_session_url);
  // Added last and without a look at the names above, so a name used twice would appear twice in
  // the URL.
  for (const auto& pair : provider.extra_params) pairs.push_back(pair);
  const std::string added = net::form_urlencode(pairs);
  // The endpoint's own query stays in front: "lang=en" becomes "lang=en&client_id=...".
  url->query = url->query ? *url->query + "&" + added : added;
  return url->text();
}

bool redirect_matches(std::string_view redirect_uri, std::string_view url) {
  const auto expected = net::parse_url(redirect_uri);
  const auto got = net::parse_url(url);
  // Unreadable text on either side is no match, even if both are the same text.
  if (!expected || !got) return false;
  return expected->scheme == got->scheme && expected->host == got->host &&
         expected->port == got->port && expected->path == got->path;
}

bool sign_in_page_allowed(const std::optional<std::vector<std::string>>& domains,
                          std::string_view url) {
  const auto page = net::parse_url(url);
  // Comes before the domain rule, so a service without a domain list still gets https pages only.
  if (!page || page->scheme != "https" || !page->host || page->host->empty()) return false;
  // No list and an empty list differ: without a list any https page passes, while an empty one
  // matches nothing below.
  if (!domains) return true;
  const std::string& host = *page->host;
  return std::ranges::any_of(*domains, [&](const std::string& domain) {
    return !domain.empty() &&
           (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                               host[host.size() - domain.size() - 1] == '.'));
  });
}

AuthResult<std::string> read_authorization_response(std::string_view url,
                                                    std::string_view expected_state,
                                                    std::string_view expected_issuer) {
  const auto parsed = net::parse_url(url);
  if (!parsed) return std::unexpected(AuthError::failed(kTryAgain));
  std::map<std::string, std::string> fields;
  for (auto& [name, value] : net::parse_form(parsed->query.value_or("")))
    fields[name] = std::move(value);
  // A null pointer means the name is absent, which differs from a name with an empty value.
  auto field = [&](const char* name) -> const std::string* {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  };
  const std::string* state = field("state");
  // Checked before anything else is read, so a redirect from another sign-in can't even report an
  // error or a refusal for this one.
  if (!state || *state != expected_state)
    return std::unexpected(AuthError::failed("That sign-in had expired. Try again."));
  const std::string* issuer = field("iss");
  // A missing issuer is refused like a wrong one.
  if (!issuer || *issuer != expected_issuer) return std::unexpected(AuthError::failed(kTryAgain));
  // An error wins over a code if the redirect carries both.
  if (const std::string* error = field("error")) {
    if (*error == "access_denied") {
      std::optional<std::string> description;
      if (const std::string* given = field("error_description"); given && !trim(*given).empty())
        description = std::string(trim(*given));
      return std::unexpected(AuthError::declined(std::move(description)));
    }
    return std::unexpected(
        AuthError::failed("The sign-in page reported a problem (" + *error + "). Try again."));
  }
  if (const std::string* code = field("code")) return *code;
  return std::unexpected(AuthError::failed("The answer had no code in it."));
}

// Only the access token and the lifetime survive; the response is consumed, so a caller that needs
// its refresh token, scope or ID token must take them out first.
AuthResult<BearerToken> bearer_token(TokenResponse response, TokenClock::time_point now) {
  if (!ascii_equal_ignoring_case(response.token_type, "bearer"))
    return std::unexpected(AuthError::failed(kTryLater));
  // The cut is made while the number is still unsigned. Converted first, the largest 64-bit value
  // would turn into -1 and put the expiry a second before now.
  const auto life = std::min<std::uint64_t>(response.expires_in, kLongestTokenLife.count());
  return BearerToken{std::move(response.access_token),
                     now + std::chrono::seconds(static_cast<std::int64_t>(life))};
}

std::optional<std::string> id_token_email(std::string_view id_token) {
  const std::size_t first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  // Without a second dot, find gives npos and substr keeps the rest, so a token that lacks its
  // signature part is still read.
  payload = payload.substr(0, payload.find('.'));
  const auto decoded = net::base64url_decode(payload);
  if (!decoded) return std::nullopt;
  const auto claims = core::json::parse(*decoded, 64);
  if (!claims) return std::nullopt;
  const core::json::Lookup email = core::json::find(*claims, "email");
  // An empty claim names nobody; taking it as the address would add a nameless account.
  if (!email.value || !email.value->string() || email.value->string()->empty()) return std::nullopt;
  return *email.value->string();
}

bool scope_includes(std::string_view scopes, std::string_view scope) {
  // Two spaces in a row give an empty piece between them, which matches no named scope. Pieces are
  // compared whole, so "mailbox" doesn't include "mail".
  for (auto piece : std::views::split(scopes, ' '))
    if (std::string_view(piece.begin(), piece.end()) == scope) return true;
  return false;
}

}  // namespace envelark::auth

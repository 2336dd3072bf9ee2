// The services' clients and the discovery of their authorization servers' metadata.
#include "mail-auth/client.h"

#include <algorithm>

#include "mail-auth/strict_json.h"

namespace envelark::auth {

namespace {

// Builds the client that sign-in traffic goes through and finds the authorization server's
// metadata with it. discover_metadata tries these paths in order; read_metadata fetches one
// document and parse_metadata reads it. Only a document that check_metadata accepts is stored in
// the client, and later calls share that object without a request. A failure stores nothing, so a
// later call tries again.
constexpr const char* kWellKnownPaths[] = {"/.well-known/oauth-authorization-server",
                                           "/.well-known/openid-configuration"};

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

// The endpoint must go on after the base with a slash and at least one more character. Base "abc"
// takes "abc/x" but not "abc/" (4 isn't above 4) nor "abcd/x" (index 3 is 'd'). The size test
// comes first and keeps that index in range. A base must not end in a slash itself, or a second
// one would be needed.
bool below_a_base(const std::vector<std::string>& bases, std::string_view endpoint) {
  return std::ranges::any_of(bases, [&](const std::string& base) {
    return endpoint.size() > base.size() + 1 && endpoint.starts_with(base) &&
           endpoint[base.size()] == '/';
  });
}

}  // namespace

std::shared_ptr<AuthClient> build_auth_http_client(OAuthProvider provider,
                                                   std::string extra_ca_file) {
  net::HttpOptions options;
  // A redirect therefore reaches read_metadata as a plain 3xx status and counts as no document.
  options.follow_redirects = false;
  options.total_limit = std::chrono::seconds(30);
  options.extra_ca_file = std::move(extra_ca_file);
  auto http = std::make_shared<const net::HttpClient>(std::move(options));
  auto client = std::make_shared<AuthClient>();
  client->provider = std::move(provider);
  // The lambda shares ownership of the HTTP client, keeping it alive as long as the function.
  client->http = [http](net::HttpRequest request) { return http->send(std::move(request)); };
  return client;
}

std::optional<Metadata> parse_metadata(std::string_view body) {
  StrictObject object(body);
  Metadata metadata;
  auto issuer = object.text("issuer", Presence::Required);
  metadata.registration_endpoint = object.text("registration_endpoint", Presence::OptionalOrNull);
  auto authorization = object.text("authorization_endpoint", Presence::Required);
  auto token = object.text("token_endpoint", Presence::Required);
  metadata.revocation_endpoint = object.text("revocation_endpoint", Presence::OptionalOrNull);
  // A missing list becomes an empty one, which check_metadata then treats as supporting nothing.
  auto list = [&](std::string_view name) {
    return object.texts(name, Presence::Optional).value_or(std::vector<std::string>{});
  };
  metadata.response_types_supported = list("response_types_supported");
  metadata.grant_types_supported = list("grant_types_supported");
  metadata.token_endpoint_auth_methods_supported = list("token_endpoint_auth_methods_supported");
  metadata.code_challenge_methods_supported = list("code_challenge_methods_supported");
  metadata.authorization_response_iss_parameter_supported =
      object.flag("authorization_response_iss_parameter_supported", Presence::Optional)
          .value_or(false);
  // Must come before the required texts are dereferenced below, as they may be absent until this
  // has passed.
  if (!object.good()) return std::nullopt;
  metadata.issuer = std::move(*issuer);
  metadata.authorization_endpoint = std::move(*authorization);
  metadata.token_endpoint = std::move(*token);
  return metadata;
}

std::optional<AuthError> check_metadata(const OAuthProvider& provider, const Metadata& metadata) {
  // Byte for byte, without normalising: a trailing slash on one side fails.
  if (metadata.issuer != provider.issuer) return AuthError::failed(kTryLater);
  std::vector<const std::string*> endpoints = {&metadata.authorization_endpoint,
                                               &metadata.token_endpoint};
  if (metadata.registration_endpoint) endpoints.push_back(&*metadata.registration_endpoint);
  if (metadata.revocation_endpoint) endpoints.push_back(&*metadata.revocation_endpoint);
  for (const std::string* endpoint : endpoints)
    if (!below_a_base(provider.endpoint_bases, *endpoint)) return AuthError::failed(kTryLater);
  // Without a client of its own in the provider entry, the program must be able to register as one
  // that has no secret.
  const bool registers_publicly = metadata.registration_endpoint &&
                                  contains(metadata.token_endpoint_auth_methods_supported, "none");
  const bool usable = (registers_publicly || provider.client) &&
                      contains(metadata.response_types_supported, "code") &&
                      contains(metadata.grant_types_supported, "authorization_code") &&
                      contains(metadata.grant_types_supported, "refresh_token") &&
                      contains(metadata.code_challenge_methods_supported, "S256") &&
                      metadata.authorization_response_iss_parameter_supported;
  if (!usable) return AuthError::failed(kNotForDesktop);
  return std::nullopt;
}

asio::awaitable<AuthResult<std::optional<Metadata>>> read_metadata(
    std::shared_ptr<AuthClient> client, std::string url) {
  net::HttpRequest request;
  request.url = url;
  auto answer = co_await client->http(std::move(request));
  if (!answer) co_return std::unexpected(auth_error_text(answer.error(), url));
  // A 5xx is an outage and stops discovery, while another status such as 404 yields an empty
  // optional, a success that lets the caller try the next path.
  if (answer->status >= 500 && answer->status <= 599)
    co_return std::unexpected(AuthError::offline(service_trouble_sentence(answer->status)));
  if (answer->status != 200) co_return std::optional<Metadata>();
  auto metadata = parse_metadata(answer->body);
  if (!metadata) co_return std::unexpected(AuthError::failed(kTryLater));
  co_return metadata;
}

asio::awaitable<AuthResult<std::shared_ptr<const Metadata>>> discover_metadata(
    std::shared_ptr<AuthClient> client) {
  if (auto known = client->metadata.get()) co_return known;
  net::AsyncLock permit = co_await client->metadata.permit().lock();
  // Checked again because an earlier holder may have filled the cell during the wait; this also
  // keeps set to a single call. If that holder failed, the cell is still empty and this caller
  // fetches for itself.
  if (auto known = client->metadata.get()) co_return known;
  std::optional<Metadata> found;
  for (const char* path : kWellKnownPaths) {
    auto document = co_await read_metadata(client, client->provider.issuer + path);
    if (!document) co_return std::unexpected(std::move(document.error()));
    if (*document) {
      // The first document found decides: if the check below refuses it, the other path isn't
      // tried.
      found = std::move(**document);
      break;
    }
  }
  if (!found) co_return std::unexpected(AuthError::failed(kTryLater));
  if (auto refused = check_metadata(client->provider, *found))
    co_return std::unexpected(std::move(*refused));
  auto stored = std::make_shared<const Metadata>(std::move(*found));
  client->metadata.set(stored);
  co_return stored;
}

}  // namespace envelark::auth

// Registration of a public client, and revocation of grants.
#include "mail-auth/registration.h"

#include <algorithm>
#include <ranges>

#include "mail-auth/strict_json.h"
#include "mail-core/json_writer.h"

namespace envelark::auth {

namespace {

// Builds the JSON body that registers a client, posts it and checks the answer before handing out
// the client id; a separate coroutine gives a grant back. register_client passes the HTTP status
// and body to read_registration_answer, which does no I/O and so can be run on plain values. The
// scope check there compares pieces that are views into the caller's strings, so those strings
// must outlive the pieces. Both coroutines send through the AuthClient and report failures as
// AuthError values.
std::vector<std::string_view> scope_pieces(std::string_view scopes) {
  std::vector<std::string_view> pieces;
  for (auto piece : std::views::split(scopes, ' ')) pieces.emplace_back(piece.begin(), piece.end());
  return pieces;
}

}  // namespace

std::string registration_body(const OAuthProvider& provider) {
  std::string body;
  core::json::Writer out(body);
  out.begin_object().string("client_name", "Envelark");
  out.begin_array("grant_types").string("authorization_code").string("refresh_token").end_array();
  out.begin_array("redirect_uris").string(provider.redirect_uri).end_array();
  out.begin_array("response_types").string("code").end_array();
  out.string("scope", provider.scope)
      .string("software_id", kSoftwareId)
      .string("software_version", kSoftwareVersion)
      .string("token_endpoint_auth_method", "none")
      .end_object();
  return body;
}

AuthResult<std::string> read_registration_answer(const OAuthProvider& provider, int status,
                                                 std::string_view body) {
  // Only a 5xx answer counts as offline; any other status outside 200 to 299 is a refusal, so a
  // 302 is reported as one and not followed here.
  if (status >= 500 && status <= 599)
    return std::unexpected(AuthError::offline(service_trouble_sentence(status)));
  if (status < 200 || status > 299)
    return std::unexpected(AuthError::failed("The sign-in service turned Envelark down (" +
                                             status_text(status) + ")."));
  StrictObject object(body);
  auto client_id = object.text("client_id", Presence::Required);
  auto scope = object.text("scope", Presence::OptionalOrNull);
  auto redirect_uris = object.texts("redirect_uris", Presence::OptionalOrNull);
  // Must stay ahead of every use of the three values: client_id is dereferenced at the end without
  // a check of its own.
  if (!object.good()) return std::unexpected(AuthError::failed(kTryLater));
  // An absent or null scope is accepted. Otherwise each requested piece must be present as a whole
  // word, in any order: for "a b", the answer "b x a" passes and "a" fails.
  if (scope) {
    const auto granted = scope_pieces(*scope);
    for (std::string_view wanted : scope_pieces(provider.scope))
      if (std::ranges::find(granted, wanted) == granted.end())
        return std::unexpected(AuthError::failed(kNeedsMailAccess));
  }
  // The comparison is exact, so one extra trailing slash fails it.
  if (redirect_uris &&
      std::ranges::find(*redirect_uris, provider.redirect_uri) == redirect_uris->end())
    return std::unexpected(AuthError::failed(kTryLater));
  return std::move(*client_id);
}

asio::awaitable<AuthResult<std::string>> register_client(std::shared_ptr<AuthClient> client,
                                                         std::shared_ptr<const Metadata> metadata) {
  if (!metadata->registration_endpoint)
    co_return std::unexpected(AuthError::failed(kNotForDesktop));
  net::HttpRequest request;
  request.method = "POST";
  request.url = *metadata->registration_endpoint;
  request.headers.push_back({"content-type", "application/json"});
  request.body = registration_body(client->provider);
  auto answer = co_await client->http(std::move(request));
  if (!answer)
    co_return std::unexpected(auth_error_text(answer.error(), *metadata->registration_endpoint));
  co_return read_registration_answer(client->provider, answer->status, answer->body);
}

asio::awaitable<AuthResult<void>> revoke_grant(std::shared_ptr<AuthClient> client, Grant grant) {
  auto metadata = co_await discover_metadata(client);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  // With no endpoint to call, this is a success with nothing sent.
  if (!(*metadata)->revocation_endpoint) co_return AuthResult<void>();
  net::HttpRequest request;
  request.method = "POST";
  // Kept apart because request is moved away before the error text needs the endpoint.
  const std::string endpoint = *(*metadata)->revocation_endpoint;
  request.url = endpoint;
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.body = net::form_urlencode({{"client_id", grant.client_id},
                                      {"token", grant.refresh_token},
                                      {"token_type_hint", "refresh_token"}});
  auto answer = co_await client->http(std::move(request));
  if (!answer) co_return std::unexpected(auth_error_text(answer.error(), endpoint));
  co_return AuthResult<void>();
}

}  // namespace envelark::auth

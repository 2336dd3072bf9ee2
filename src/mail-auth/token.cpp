// The token endpoint's requests and the sorting of its answers.
#include "mail-auth/token.h"

#include "mail-auth/strict_json.h"

namespace envelark::auth {

namespace {

// The error answer; an unreadable one counts as a failure without error or description.
struct TokenFailure {
  // Empty when the answer named no error; it then matches none of the codes read_token_answer
  // looks for.
  std::string error;
  std::optional<std::string> error_description;
  // Matters only together with invalid_grant, where it keeps the refusal from counting as final.
  bool temporary = false;
};

TokenFailure parse_token_failure(std::string_view body) {
  StrictObject object(body);
  TokenFailure failure;
  auto error = object.text("error", Presence::Optional);
  auto description = object.text("error_description", Presence::OptionalOrNull);
  auto temporary = object.flag("temporary", Presence::Optional);
  // One bad member discards the rest too: {"error":"invalid_grant","temporary":"yes"} yields an
  // empty failure, so a malformed answer can't end a grant.
  if (!object.good()) return {};
  failure.error = error.value_or("");
  failure.error_description = std::move(description);
  failure.temporary = temporary.value_or(false);
  return failure;
}

}  // namespace

std::optional<TokenResponse> parse_token_response(std::string_view body) {
  StrictObject object(body);
  TokenResponse response;
  auto access_token = object.text("access_token", Presence::Required);
  auto token_type = object.text("token_type", Presence::Required);
  auto expires_in = object.whole("expires_in", Presence::Required);
  response.refresh_token = object.text("refresh_token", Presence::OptionalOrNull);
  response.scope = object.text("scope", Presence::OptionalOrNull);
  response.id_token = object.text("id_token", Presence::OptionalOrNull);
  response.username = object.text("username", Presence::OptionalOrNull);
  // This check makes the dereferences below valid: a Required member that came back as none has
  // already made the object bad.
  if (!object.good()) return std::nullopt;
  response.access_token = std::move(*access_token);
  response.token_type = std::move(*token_type);
  response.expires_in = *expires_in;
  return response;
}

AuthResult<TokenResponse> read_token_answer(int status, std::string_view body) {
  // The status decides first, and the body is searched for error codes only outside 2xx and 5xx. A
  // 2xx whose body can't be read as a token is a failure, and a 5xx counts as the service being
  // offline whatever its body says.
  if (status >= 200 && status <= 299) {
    if (auto response = parse_token_response(body)) return std::move(*response);
    return std::unexpected(AuthError::failed(kTryLater));
  }
  if (status >= 500 && status <= 599)
    return std::unexpected(AuthError::offline(service_trouble_sentence(status)));
  TokenFailure failure = parse_token_failure(body);
  // The server's own description is preferred; without one, the sentence is made from the status.
  std::string message = failure.error_description.value_or(service_trouble_sentence(status));
  if (failure.error == "invalid_grant") {
    if (failure.temporary) return std::unexpected(AuthError::rejected(std::move(message)));
    // TokenCache gives up the stored grant on this kind of error, so it is returned only for a
    // refusal not marked temporary, or for a client the server doesn't accept.
    return std::unexpected(AuthError::sign_in_needed());
  }
  if (failure.error == "invalid_client") return std::unexpected(AuthError::sign_in_needed());
  return std::unexpected(AuthError::failed(std::move(message)));
}

asio::awaitable<AuthResult<TokenResponse>> request_token(std::shared_ptr<AuthClient> client,
                                                         net::FormPairs pairs) {
  // The token endpoint's address comes from the metadata, so when discovery fails nothing is
  // posted.
  auto metadata = co_await discover_metadata(client);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  const auto& credentials = client->provider.client;
  // Only the secret is added here; the client id has to be among the caller's pairs, as
  // TokenCache::refresh does it.
  if (credentials && credentials->client_secret)
    pairs.emplace_back("client_secret", *credentials->client_secret);
  net::HttpRequest request;
  request.method = "POST";
  request.url = (*metadata)->token_endpoint;
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.body = net::form_urlencode(pairs);
  auto answer = co_await client->http(std::move(request));
  // This is the case of no HTTP answer at all; an answer of any status goes on to
  // read_token_answer.
  if (!answer)
    co_return std::unexpected(auth_error_text(answer.error(), (*metadata)->token_endpoint));
  auto read = read_token_answer(answer->status, answer->body);
  // read_token_answer sees only a status and a body, so the host is attached to its error here.
  if (!read) read.error().at_host(endpoint_host((*metadata)->token_endpoint));
  co_return read;
}

}  // namespace envelark::auth

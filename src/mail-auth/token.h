// Token endpoint requests: a code exchange or a refresh posted as a form, and every answer
// sorted into a token, a refused grant or a failure with its sentence.
#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "mail-auth/client.h"

namespace envelark::auth {

// Posts the pairs (and the service's client secret, if it has one) to the token endpoint.
asio::awaitable<AuthResult<TokenResponse>> request_token(std::shared_ptr<AuthClient> client,
                                                         net::FormPairs pairs);

// A token endpoint answer of that status and body, sorted.
AuthResult<TokenResponse> read_token_answer(int status, std::string_view body);

// A success body; none when it isn't one.
std::optional<TokenResponse> parse_token_response(std::string_view body);

}  // namespace envelark::auth

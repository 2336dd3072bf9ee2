// Dynamic client registration (RFC 7591) as a public client with PKCE, for services without a
// built-in client, and the revocation of a grant nobody keeps.
#pragma once
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "mail-auth/client.h"
#include "mail-auth/grant.h"

namespace envelark::auth {

// The same for every registration: names the program to the servers.
inline constexpr const char* kSoftwareId = "1ee69771-ac63-4820-8df0-bb4d528ec334";
inline constexpr const char* kSoftwareVersion = "0.2.1";

// The registration request's body: compact, members in byte order of their names.
std::string registration_body(const OAuthProvider& provider);

// Registers a client at the metadata's registration endpoint; its client id.
asio::awaitable<AuthResult<std::string>> register_client(std::shared_ptr<AuthClient> client,
                                                         std::shared_ptr<const Metadata> metadata);

// Reads a registration answer of that status and body against the requested scope and redirect.
AuthResult<std::string> read_registration_answer(const OAuthProvider& provider, int status,
                                                 std::string_view body);

// Revokes the grant's refresh token where the service has a revocation endpoint; finished
// when any answer arrives.
asio::awaitable<AuthResult<void>> revoke_grant(std::shared_ptr<AuthClient> client, Grant grant);

}  // namespace envelark::auth

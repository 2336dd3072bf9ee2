// The interactive sign-in: the service's page in a window of its own, the redirect caught in
// that window, the code exchanged and the account's address found; and the two small
// operations around it, abandoning a sign-in and dropping a grant nobody kept.
#pragma once
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail-auth/client.h"
#include "mail-auth/grant.h"
#include "mail-store/types.h"

namespace envelark::platform {
class Shell;
}

namespace envelark::auth {

struct SignedIn {
  Grant grant;
  BearerToken access;
  std::optional<std::string> email;  // what the ID token or the user-info answer said
  std::string address;               // the account's address
};

// Opens the JMAP session with the new token: the session's user name, or the failure's sentence.
using FirstMailRequest = std::function<asio::awaitable<std::expected<std::string, std::string>>(
    std::string server_url, std::string access_token)>;

struct SignInHost {
  platform::Shell* shell = nullptr;
  FirstMailRequest first_mail_request;
  // Tests only: their server's certificate, trusted by the window for that host.
  std::string trusted_certificate_file, trusted_host;
};

inline constexpr const char* kSignInWindow = "sign-in";
inline constexpr const char* kCancelled = "cancelled";

// The whole sign-in; the failure is the user's sentence, or "cancelled" when the window went
// away (closed by the user, by a newer sign-in or by cancel_sign_in).
asio::awaitable<std::expected<SignedIn, std::string>> sign_in(
    std::shared_ptr<SignInHost> host, store::Service service, std::optional<ServicePreset> preset,
    std::optional<std::string> login_hint);

// Closes the sign-in window if one is open; its sign-in ends with "cancelled". Any thread.
void cancel_sign_in(platform::Shell& shell);

// Keeps a new grant that no account took only when it is a built-in client's and an account of
// that address exists (the grant is then that account's as well); revokes it otherwise.
asio::awaitable<void> discard_orphan_grant(std::shared_ptr<AuthClient> client,
                                           std::vector<std::string> account_addresses,
                                           std::string address, Grant grant);

}  // namespace envelark::auth

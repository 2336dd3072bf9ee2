// A sign-in service's client: its entry, the HTTP client for its sign-in traffic and the
// server metadata found for it, shared by the sign-in window, every account's token cache and
// revocations for the whole run.
#pragma once
#include <asio/awaitable.hpp>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail-auth/oauth.h"
#include "net/async_mutex.h"
#include "net/http.h"

namespace envelark::auth {

// The server's metadata as the program keeps it; texts exactly as received.
struct Metadata {
  std::string issuer;
  std::optional<std::string> registration_endpoint;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> grant_types_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  std::vector<std::string> code_challenge_methods_supported;
  bool authorization_response_iss_parameter_supported = false;
};

// One HTTP exchange; the real one never follows redirects and gives up after 30 s.
using HttpSend = std::function<asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>>(
    net::HttpRequest)>;

// Set at most once; after that a read is one flag check and a shared reference.
class MetadataCell {
 public:
  std::shared_ptr<const Metadata> get() const {
    return set_.load(std::memory_order_acquire) ? value_ : nullptr;
  }
  // The one filler's turn; the others wait for it in order.
  net::AsyncMutex& permit() { return permit_; }
  // Once, by the holder of the permit.
  void set(std::shared_ptr<const Metadata> value) {
    value_ = std::move(value);
    set_.store(true, std::memory_order_release);
  }

 private:
  net::AsyncMutex permit_;
  std::shared_ptr<const Metadata> value_;
  std::atomic<bool> set_{false};
};

struct AuthClient {
  OAuthProvider provider;
  HttpSend http;
  MetadataCell metadata;
};

// A built-in service as the application keeps it: its mail server (Google's IMAP server,
// Fastmail's JMAP base URL) and its shared client.
struct ServicePreset {
  std::string server_url;
  std::shared_ptr<AuthClient> auth;
};

// The service's client with the HTTP client sign-in traffic uses. `extra_ca_file` is for tests.
std::shared_ptr<AuthClient> build_auth_http_client(OAuthProvider provider,
                                                   std::string extra_ca_file = {});

// The service's metadata: fetched and checked on the first call of the run (one caller at a
// time; the others wait in order and then see it), kept after that.
asio::awaitable<AuthResult<std::shared_ptr<const Metadata>>> discover_metadata(
    std::shared_ptr<AuthClient> client);

// One metadata document: the metadata, none when the server answered without one, or a failure.
asio::awaitable<AuthResult<std::optional<Metadata>>> read_metadata(
    std::shared_ptr<AuthClient> client, std::string url);

// A document's members, read strictly; none when it isn't a metadata document.
std::optional<Metadata> parse_metadata(std::string_view body);

// The checks a discovered document must pass for this service; the failure sentence otherwise.
std::optional<AuthError> check_metadata(const OAuthProvider& provider, const Metadata& metadata);

}  // namespace envelark::auth

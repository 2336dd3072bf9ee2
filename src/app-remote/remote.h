// The rules for every fetch from the internet that mail decides (remote images, sender photos,
// brand logos, mark certificates, unsubscribe links): which URLs may be asked for at all, and
// the one HTTP client set-up that carries the address checks, the redirect rule and the limits.
//
// A caller checks its URL with is_allowed_remote_url first; the client checks every redirect
// target the same way and connects only to public addresses (net/address.h). Pure; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace envelark::app {

// The outside services the remote content uses, from the program's configuration (see
// remote_settings_from_environment). Empty means not configured: what needs it then fails.
struct RemoteSettings {
  std::string image_proxy_base_url;     // https origin, no path, no final "/"
  std::string image_proxy_signing_key;  // the HMAC-SHA256 key the proxy service shares
  std::string avatar_base_url;          // https origin of the avatar service
  std::string favicon_base_url;         // https origin of the favicon service
  // Tests only: their authority, and host entries that send outside names to their local
  // servers (net::HttpOptions::connect_to_for_tests). Only a build made for the tests fills them
  // (test_hooks.h).
  std::string extra_ca_file;
  std::vector<std::string> connect_to_for_tests;
};

// ENVELARK_IMAGE_PROXY_URL, ENVELARK_IMAGE_PROXY_KEY, ENVELARK_AVATAR_URL and
// ENVELARK_FAVICON_URL; the key is a secret of the deployment and never built in.
RemoteSettings remote_settings_from_environment();

// True only for an absolute https URL with a host that isn't empty, doesn't end in ".local",
// isn't "localhost" and, when it is an IP literal, is a public address. The host is read as a
// browser reads it (IPv4 number forms, IDNA, percent escapes).
bool is_allowed_remote_url(std::string_view url);

// Why a picture in mail is never asked for at all. Without an image proxy the picture's own
// server would be asked, which is allowed only over https and on the public internet; through a
// proxy, every http or https address is the proxy's to fetch.
enum class ImageRefusal : std::uint8_t {
  Insecure,   // plain http
  NotPublic,  // this computer, a name of the local network or a private address
};

// None for a picture that may be asked for, and for text that is no http or https address.
std::optional<ImageRefusal> remote_image_refusal(const RemoteSettings& settings,
                                                 std::string_view url);

// Follow a redirect to `target` when at most 4 URLs were visited and the target is allowed.
bool remote_redirect_rule(const std::string& target, const std::vector<std::string>& visited);

// A fresh client: User-Agent "Mozilla/5.0", 15 s for the whole request with its redirects and
// body, remote_redirect_rule, public addresses only, no proxy, certificates verified, at most
// `max_body` bytes of body (a larger one fails as TooLarge).
net::HttpClient shared_http_client(const RemoteSettings& settings = {},
                                   std::size_t max_body = 15 * 1024 * 1024);

// A GET of `url` with a fresh shared_http_client.
asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> remote_get(
    RemoteSettings settings, std::string url, std::size_t max_body);

}  // namespace envelark::app

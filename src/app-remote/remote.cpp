// The remote-fetch rules and the address-checked client.
#include "app-remote/remote.h"

#include <chrono>
#include <cstdlib>

#include "app/test_hooks.h"
#include "mail-safety/url.h"
#include "net/address.h"

namespace envelark::app {

namespace {

std::string environment_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

RemoteSettings remote_settings_from_environment() {
  RemoteSettings settings;
  settings.image_proxy_base_url = environment_or_empty("ENVELARK_IMAGE_PROXY_URL");
  settings.image_proxy_signing_key = environment_or_empty("ENVELARK_IMAGE_PROXY_KEY");
  settings.avatar_base_url = environment_or_empty("ENVELARK_AVATAR_URL");
  settings.favicon_base_url = environment_or_empty("ENVELARK_FAVICON_URL");
  settings.connect_to_for_tests = test_connect_to();
  settings.extra_ca_file = test_authority_file();
  return settings;
}

bool is_allowed_remote_url(std::string_view url) {
  const auto parsed = safety::parse_web_url(url);
  if (!parsed || !parsed->https) return false;
  std::string_view host = parsed->host;
  if (host.empty()) return false;
  if (host.ends_with(".local")) return false;
  if (host == "localhost") return false;  // the parser has lower-cased it
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (const auto address = net::parse_ip_address(host)) return net::is_public_address(*address);
  return true;
}

std::optional<ImageRefusal> remote_image_refusal(const RemoteSettings& settings,
                                                 std::string_view url) {
  if (!settings.image_proxy_base_url.empty()) return std::nullopt;
  const auto parsed = safety::parse_web_url(url);
  if (!parsed) return std::nullopt;
  if (!parsed->https) return ImageRefusal::Insecure;
  if (!is_allowed_remote_url(url)) return ImageRefusal::NotPublic;
  return std::nullopt;
}

bool remote_redirect_rule(const std::string& target, const std::vector<std::string>& visited) {
  return visited.size() <= 4 && is_allowed_remote_url(target);
}

net::HttpClient shared_http_client(const RemoteSettings& settings, std::size_t max_body) {
  net::HttpOptions options;
  options.total_limit = std::chrono::seconds(15);
  options.connect_limit = std::chrono::seconds(15);
  options.redirect_rule = remote_redirect_rule;
  options.user_agent = "Mozilla/5.0";
  options.public_addresses_only = true;
  options.https_only = true;
  options.max_body = max_body;
  options.extra_ca_file = settings.extra_ca_file;
  options.connect_to_for_tests = settings.connect_to_for_tests;
  return net::HttpClient(std::move(options));
}

asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> remote_get(
    RemoteSettings settings, std::string url, std::size_t max_body) {
  const net::HttpClient client = shared_http_client(settings, max_body);
  net::HttpRequest request;
  request.url = std::move(url);
  auto sending = client.send(std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace envelark::app

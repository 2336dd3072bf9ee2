// Connecting a JMAP account for its sync task, and the other connections to the service.
#include "app-connect/jmap_account.h"

#include <utility>

#include "net/url.h"
#include "provider-jmap/mail_provider.h"

namespace envelark::app {

// Opens JMAP sessions from a base URL and a token, for the sync task and for sign-in.
// connect_jmap_account does no network work itself: it returns a coroutine lambda that opens a
// session on each call and turns it into a provider and an ingest. jmap_service_settings builds
// settings that jmap_session_user can take to open a session just for its user name. A failed
// connection comes back as an unexpected value.
sync::ConnectAccount connect_jmap_account(std::shared_ptr<sync::StoreWriter> writer,
                                          std::int64_t account_id, std::string base_url,
                                          jmap::JmapClientOptions options) {
  const auto url = net::parse_url(base_url);
  // A URL that doesn't parse or has no host leaves this empty, and connecting still goes ahead.
  std::string server_host = url && url->host ? *url->host : std::string();
  // The coroutine reads these captures through the closure after its co_await, so the closure must
  // outlive the awaitable it returns.
  return [writer = std::move(writer), account_id, base_url = std::move(base_url),
          options = std::move(options), server_host = std::move(server_host)](
             std::string token) -> asio::awaitable<provider::SyncResult<sync::ConnectedAccount>> {
    jmap::JmapSettings settings{base_url, std::nullopt, options};
    auto connecting = jmap::connect_jmap(std::move(settings), std::move(token));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error().at_host(server_host)));
    // Shares ownership of the writer and keeps it locked until `work` returns.
    store::StoreWriter hold = [writer](const std::function<void(store::Connection&)>& work) {
      auto held = writer->lock();
      work(*held);
    };
    jmap::JmapMailAccount account =
        jmap::jmap_mail_account(std::move(*connected), account_id, std::move(hold));
    co_return sync::ConnectedAccount{
        std::move(account.provider), std::move(account.ingest), {}, server_host};
  };
}

std::optional<jmap::JmapSettings> jmap_service_settings(const sync::SyncHost& host) {
  if (!host.fastmail) return std::nullopt;
  // Copied, so the host's own options stay unchanged.
  jmap::JmapClientOptions options =
      host.jmap_client ? *host.jmap_client : jmap::JmapClientOptions{};
  return jmap::JmapSettings{host.fastmail->server_url, std::nullopt, std::move(options)};
}

// By-value parameters live in the coroutine's frame, so the caller's strings may go before it is
// awaited.
asio::awaitable<std::expected<std::string, std::string>> jmap_session_user(
    jmap::JmapSettings settings, std::string token) {
  auto connecting = jmap::connect_jmap(std::move(settings), std::move(token));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error().display_text());
  std::string user = connected->session()->username;
  if (user.empty()) co_return std::unexpected(std::string("the session names no user"));
  co_return user;
}

}  // namespace envelark::app

// Connecting a JMAP account for its sync task.
#include "mail-sync/jmap_account.h"

#include <utility>

#include "provider-jmap/mail_provider.h"
#include "provider-jmap/provider.h"

namespace envelark::sync {

// Nothing connects when this is called: the returned callable keeps the writer, account id, URL
// and options and copies them into a new session at each call, so it can run again with another
// token. It must outlive the coroutine it starts, which still reads its captures after the
// connection is made.
ConnectAccount connect_jmap_account(std::shared_ptr<StoreWriter> writer, std::int64_t account_id,
                                    std::string base_url, jmap::JmapClientOptions options) {
  return [writer = std::move(writer), account_id, base_url = std::move(base_url),
          options = std::move(options)](
             std::string token) -> asio::awaitable<SyncResult<ConnectedAccount>> {
    jmap::JmapSettings settings{base_url, std::nullopt, options};
    auto connecting = jmap::connect_jmap(std::move(settings), std::move(token));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    // The writer is held for one piece of work at a time, and a thrown store failure also releases
    // it.
    store::StoreWriter hold = [writer](const std::function<void(store::Connection&)>& work) {
      auto held = writer->lock();
      work(*held);
    };
    jmap::JmapMailAccount account =
        jmap::jmap_mail_account(std::move(*connected), account_id, std::move(hold));
    co_return ConnectedAccount{std::move(account.provider), std::move(account.ingest)};
  };
}

}  // namespace envelark::sync

// The choice of an account's provider and the IMAP side of its wiring.
#include "app-connect/account_connect.h"

#include <optional>
#include <utility>
#include <vector>

#include "app-connect/jmap_account.h"
#include "mail-store/fetched.h"
#include "mail-store/queue.h"
#include "provider-imap/ingest.h"
#include "provider-imap/session.h"

namespace envelark::app {

sync::ConnectAccount connect_imap_account(imap::ImapProvider provider,
                                          std::shared_ptr<sync::AccountCredential> credential,
                                          std::shared_ptr<sync::StoreWriter> writer,
                                          std::int64_t account_id) {
  // The token a session is opened with runs out long before the session does.
  provider.current_secret = [credential] { return credential->access_token(); };
  auto address = imap::parse_server_address(provider.imap_address);
  std::string server_host = address ? std::move(address->host) : std::string();
  return [provider, writer, account_id, server_host](
             std::string token) -> asio::awaitable<provider::SyncResult<sync::ConnectedAccount>> {
    auto opening = imap::open_imap_session(provider, std::move(token));
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(std::move(session.error().at_host(server_host)));
    imap::IngestAccount account{account_id, (*session)->gmail, [writer](const auto& work) {
                                  auto held = writer->lock();
                                  work(*held);
                                }};
    // Beside the writer: the walk's batches are assessed on its reader, and the rows assessed
    // provisionally again on its readers once the walk is over.
    auto assessor = std::make_shared<store::BatchAssessor>();
    sync::Ingest ingest = [account, assessor](const sync::FolderIds& folders,
                                              std::vector<store::IncomingMessage> batch) {
      store::write_prepared(imap::prepare_imap_message(account, folders, std::move(batch)),
                            account.writer, assessor);
    };
    sync::StagedIngest staged =
        [account, assessor](const sync::FolderIds& folders,
                            std::vector<store::IncomingMessage> batch) -> sync::IngestWrite {
      auto prepared = std::make_shared<store::PreparedBatch>(
          imap::prepare_imap_message(account, folders, std::move(batch)));
      return
          [prepared, assessor, writer = account.writer]() -> std::optional<sync::LaterAssessment> {
            auto pending = store::store_prepared(assessor, std::move(*prepared), writer);
            if (!pending) return std::nullopt;
            return sync::LaterAssessment{[pending] { pending->begin(); },
                                         [pending] { pending->work(); },
                                         [pending] { pending->finish(); }};
          };
    };
    co_return sync::ConnectedAccount{std::move(*session), std::move(ingest), std::move(staged),
                                     server_host};
  };
}

std::expected<imap::ImapProvider, std::string> account_imap_provider(const sync::SyncHost& host,
                                                                     const store::AccountRow& row) {
  switch (row.service) {
    case store::Service::Google:
      if (!host.google) return std::unexpected("This account needs you to sign in again.");
      return imap::new_imap_provider(host.google->server_url, host.google_smtp, row.address);
    case store::Service::Imap:
      if (!row.servers)
        return std::unexpected(
            "This account's server settings are missing. Remove it and add it again.");
      return imap::new_imap_provider_password(row.servers->imap, row.servers->smtp,
                                              row.servers->username);
    case store::Service::Fastmail: break;
  }
  // Callers take Fastmail accounts over JMAP; one that came here would find no IMAP server.
  return std::unexpected("This account's mail isn't reached over IMAP.");
}

sync::AccountConnection account_connection(sync::SyncHost& host, const store::AccountRow& row,
                                           std::shared_ptr<sync::AccountCredential> credential) {
  if (row.service == store::Service::Fastmail) {
    // The task has a credential for a Fastmail account only with the Fastmail preset present.
    jmap::JmapSettings settings = *jmap_service_settings(host);
    return {connect_jmap_account(host.writer, row.id, std::move(settings.base_url),
                                 std::move(settings.client))};
  }
  auto built = account_imap_provider(host, row);
  if (!built) return {};
  imap::ImapProvider provider = std::move(*built);
  std::shared_ptr<sync::StoreWriter> writer = host.writer;
  // The hold-back after an uncertain submission is kept with the queued send, across restarts.
  provider.keep_uncertain_send = [writer, account_id = row.id](const std::string& message_id,
                                                               std::int64_t at) {
    auto held = writer->lock();
    store::note_uncertain_send(*held, account_id, message_id, at);
  };
  return {
      connect_imap_account(std::move(provider), std::move(credential), std::move(writer), row.id)};
}

}  // namespace envelark::app

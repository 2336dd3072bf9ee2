// The folder-list step: the provider's folders written into the store.
#include "mail-sync/context.h"

#include <exception>

#include "mail-store/accounts.h"
#include "mail-sync/identity.h"
#include "mail-sync/set_aside.h"
#include "net/blocking.h"

namespace envelark::sync {

// Lists an account's folders into the store, then takes fetched messages through matching,
// conversion and writing. The FolderIds map returned here is what the later steps take, and their
// pool work captures its own copy. A batch is stored either by ingest_records in one write, or by
// prepare_records followed by write_records, whose leftover steps go to run_assessment_step.
// Provider failures come back as unexpected values, while store failures travel as exceptions.
asio::awaitable<SyncResult<FolderIds>> sync_folder_list(SyncContext& context) {
  auto listed = co_await context.provider.list_remote_folders();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (listed->empty()) {
    co_return std::unexpected(SyncError::other("The mail server didn't list any folders."));
  }
  FolderIds folders;
  // Locked after the listing was awaited, so the writer isn't held while the server answers. No
  // co_await follows in this scope.
  auto writer = context.host.writer->lock();
  for (const RemoteFolder& folder : *listed) {
    // A name listed twice is upserted twice under one key, so the later role and display name win.
    folders[folder.remote_name] = store::upsert_folder(
        *writer, context.account_id, folder.remote_name, folder.role, folder.display_name);
  }
  co_return folders;
}

namespace {

// The provider's whole ingest of the records, as one write.
IngestWrite whole_ingest(const SyncContext& context, const FolderIds& folders,
                         std::vector<store::IncomingMessage> records) {
  // Mutable because the records are moved out on the call: run it once, as a second call would
  // ingest a moved-from vector.
  return [ingest = context.ingest, folders,
          records = std::move(records)]() mutable -> std::optional<LaterAssessment> {
    ingest(folders, std::move(records));
    return std::nullopt;
  };
}

}  // namespace

asio::awaitable<void> ingest_records(SyncContext& context, const FolderIds& folders,
                                     std::vector<store::IncomingMessage> records) {
  auto run = write_records(whole_ingest(context, folders, std::move(records)));
  co_await std::move(run);
}

asio::awaitable<IngestWrite> prepare_records(SyncContext& context, const FolderIds& folders,
                                             std::vector<store::IncomingMessage> records) {
  if (!context.staged_ingest) co_return whole_ingest(context, folders, std::move(records));
  // A failed conversion becomes a write that throws it, so that it ends the walk at its batch's
  // own turn.
  auto work = [staged = context.staged_ingest, folders,
               records = std::move(records)]() mutable -> IngestWrite {
    try {
      return staged(folders, std::move(records));
    } catch (...) {
      // The exception_ptr keeps the failure alive after the catch block ends, so the pool run
      // itself returns normally.
      return [failure = std::current_exception()]() -> std::optional<LaterAssessment> {
        std::rethrow_exception(failure);
      };
    }
  };
  auto run = net::run_blocking(std::move(work));
  co_return co_await std::move(run);
}

// A store failure on the pool comes back here, to be thrown on the caller's side.
asio::awaitable<std::optional<LaterAssessment>> write_records(IngestWrite write) {
  // Calling an empty std::function would throw, so an empty write counts as nothing written and
  // nothing left for later.
  if (!write) co_return std::nullopt;
  auto run = net::run_blocking_rethrowing(std::move(write));
  co_return co_await std::move(run);
}

asio::awaitable<void> run_assessment_step(std::function<void()> step) {
  auto run = net::run_blocking_rethrowing(std::move(step));
  co_await std::move(run);
}

asio::awaitable<SyncResult<bool>> fetch_into_store(SyncContext& context, const FolderIds& folders,
                                                   std::vector<std::string> remote_ids,
                                                   std::vector<std::string>* adopted) {
  auto fetch = fetch_keeping_set_aside(context, std::move(remote_ids));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Read now, because the records are moved into the ingest further down.
  const bool any = !fetched->empty();
  std::vector<store::MessageIdentity> identities;
  for (const auto& record : *fetched) identities.push_back(store::identity_of(record.message));
  auto adopt = adopt_moved_messages(context, std::move(identities));
  auto took = co_await std::move(adopt);
  // Returning here leaves the fetched records out of the ingest.
  if (!took) co_return std::unexpected(std::move(took.error()));
  // Added before the ingest, so the caller has these ids even when the ingest throws.
  if (adopted) adopted->insert(adopted->end(), took->begin(), took->end());
  auto ingest = ingest_records(context, folders, std::move(*fetched));
  co_await std::move(ingest);
  co_return any;
}

}  // namespace envelark::sync

// The folder-list step: the provider's folders written into the store.
#include "mail-sync/context.h"

#include <exception>

#include "mail-store/accounts.h"
#include "net/blocking.h"

namespace envelark::sync {

asio::awaitable<SyncResult<FolderIds>> sync_folder_list(SyncContext& context) {
  auto listed = co_await context.provider.list_remote_folders();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (listed->empty()) {
    co_return std::unexpected(SyncError::other("The mail server didn't list any folders."));
  }
  FolderIds folders;
  auto writer = context.host.writer->lock();
  for (const RemoteFolder& folder : *listed) {
    folders[folder.remote_name] = store::upsert_folder(
        *writer, context.account_id, folder.remote_name, folder.role, folder.display_name);
  }
  co_return folders;
}

asio::awaitable<void> ingest_records(SyncContext& context, const FolderIds& folders,
                                     std::vector<store::IncomingMessage> records) {
  // A store failure on the pool comes back here, to be thrown on the caller's side.
  auto work = [ingest = context.ingest, folders,
               records = std::move(records)]() mutable -> std::exception_ptr {
    try {
      ingest(folders, std::move(records));
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  };
  auto run = net::run_blocking(std::move(work));
  if (std::exception_ptr failure = co_await std::move(run)) std::rethrow_exception(failure);
}

asio::awaitable<SyncResult<bool>> fetch_into_store(SyncContext& context, const FolderIds& folders,
                                                   std::vector<std::string> remote_ids) {
  auto fetch = context.provider.fetch_messages(std::move(remote_ids));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const bool any = !fetched->empty();
  auto ingest = ingest_records(context, folders, std::move(*fetched));
  co_await std::move(ingest);
  co_return any;
}

}  // namespace envelark::sync

// The folder-list step: the provider's folders written into the store.
#include "mail-sync/context.h"

#include "mail-store/accounts.h"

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

asio::awaitable<SyncResult<bool>> fetch_into_store(SyncContext& context, const FolderIds& folders,
                                                   std::vector<std::string> remote_ids) {
  auto fetch = context.provider.fetch_messages(std::move(remote_ids));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const bool any = !fetched->empty();
  context.ingest(folders, std::move(*fetched));
  co_return any;
}

}  // namespace envelark::sync

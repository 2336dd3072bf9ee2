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

}  // namespace envelark::sync

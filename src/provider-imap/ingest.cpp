// The IMAP accounts' ingest: the shared one with the servers an IMAP account trusts.
#include "provider-imap/ingest.h"

#include <string>
#include <utility>

namespace envelark::imap {

// Fills the list of trusted server ids from the account's Gmail flag and leaves the rest to the
// store. Preparing takes no writer; the second function feeds the prepared batch straight into the
// write.
store::PreparedBatch prepare_imap_message(const IngestAccount& account, const FolderMap& folders,
                                          std::vector<store::IncomingMessage> batch,
                                          const IngestConversions& conversions) {
  std::vector<std::string> trusted_ids;
  // On other accounts the list stays empty, so no Authentication-Results header counts as proof
  // there.
  if (account.gmail) trusted_ids.emplace_back(kGmailAuthservId);
  return store::prepare_fetched(account.account_id, trusted_ids, folders, std::move(batch),
                                conversions);
}

void ingest_imap_message(const IngestAccount& account, const FolderMap& folders,
                         std::vector<store::IncomingMessage> batch,
                         const IngestConversions& conversions) {
  store::write_prepared(prepare_imap_message(account, folders, std::move(batch), conversions),
                        account.writer);
}

}  // namespace envelark::imap

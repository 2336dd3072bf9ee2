// Turning a fetched batch into stored mail: local folder ids, a plain text and the cleaned HTML,
// the safety facts, then one write and one assessment of the whole batch in the store.
//
// The sync engine calls it on the blocking pool after each successful fetch. The conversions
// run before the store's writer lock is taken, the messages of a batch side by side on a few
// threads; the writes run under the lock, on the caller's thread.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "mail-store/fetched.h"
#include "mail-store/records.h"

namespace envelark::imap {

// The server id that Gmail stamps on its Authentication-Results: the built-in Google service's
// setting, and the only id trusted for a Gmail account.
inline constexpr std::string_view kGmailAuthservId = "mx.google.com";

using StoreWriter = store::StoreWriter;

// The account as the ingest sees it.
struct IngestAccount {
  std::int64_t account_id = 0;
  bool gmail = false;  // the session's `gmail` flag
  StoreWriter writer;
};

using FolderMap = store::FolderMap;
using IngestConversions = store::IngestConversions;

// The shared ingest (store::ingest_fetched), trusting only Gmail's own stamp on a Gmail account
// and no Authentication-Results elsewhere.
void ingest_imap_message(const IngestAccount& account, const FolderMap& folders,
                         std::vector<store::IncomingMessage> batch,
                         const IngestConversions& conversions = {});

// ingest_imap_message up to the write, which is then store::write_prepared with the account's
// writer.
store::PreparedBatch prepare_imap_message(const IngestAccount& account, const FolderMap& folders,
                                          std::vector<store::IncomingMessage> batch,
                                          const IngestConversions& conversions = {});

}  // namespace envelark::imap

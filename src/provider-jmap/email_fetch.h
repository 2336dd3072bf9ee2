// Bringing a JMAP account's messages into the store: Email/get in batches of 200, and the
// storing step that completes and writes each fetched batch; the bytes of a message or a part,
// which the store doesn't keep.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "mail-provider/sync_error.h"
#include "mail-store/fetched.h"
#include "mail-store/records.h"
#include "provider-jmap/provider.h"

namespace envelark::jmap {

// One record per Email the server returned, in reply order; ids it doesn't know yield none.
// All or nothing: any failed batch fails the call. With `known_mailboxes` (the ids of the last
// mailbox listing), an Email that is only in mailboxes the listing didn't have fails the call as
// Other: the next round lists the mailboxes again and fetches it then, instead of the message
// being stored in no folder and its change being passed over.
asio::awaitable<provider::SyncResult<std::vector<store::IncomingMessage>>> fetch_messages(
    JmapProvider& provider, std::vector<std::string> ids,
    const std::set<std::string>* known_mailboxes = nullptr);

// The message exactly as the server keeps it: its blob, found with Email/get and handed to
// `sink` as download_part does. A message the server doesn't know, or one it names no blob for,
// is refused with the sentence "That email isn't on the server any more.".
asio::awaitable<provider::SyncResult<std::uint64_t>> fetch_message_source(JmapProvider& provider,
                                                                          std::string remote_id,
                                                                          BlobSink sink);

// One blob's bytes through the session's download address, handed to `sink` piece by piece as
// they arrive (never gathered here), at most the client's blob limit; answers how many there were.
asio::awaitable<provider::SyncResult<std::uint64_t>> download_part(JmapProvider& provider,
                                                                   std::string blob_id,
                                                                   BlobSink sink);
// The same gathered into one text, for callers that need the whole part at once.
asio::awaitable<provider::SyncResult<std::string>> download_part(JmapProvider& provider,
                                                                 std::string blob_id);

// Stores a fetched batch through the shared ingest, trusting the Authentication-Results of the
// account's own service only (as the session's API host says, unless the connection names its
// own list). A message none of whose mailboxes has a local folder is kept out of the store: it
// would show in no folder.
void ingest_jmap_message(const JmapProvider& provider, std::int64_t account_id,
                         const store::StoreWriter& writer, const store::FolderMap& folders,
                         std::vector<store::IncomingMessage> batch,
                         const store::IngestConversions& conversions = {});

}  // namespace envelark::jmap

// Turning a fetched batch into stored mail: local folder ids, a plain text and the cleaned HTML,
// the safety facts, then one write and one assessment of the whole batch in the store.
//
// The sync engine calls it on the blocking pool after each successful fetch. The conversions
// run before the store's writer lock is taken, the messages of a batch side by side on a few
// threads; the writes run under the lock, on the caller's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mail-safety/facts.h"
#include "mail-store/connection.h"
#include "mail-store/records.h"

namespace envelark::imap {

// The server id that Gmail stamps on its Authentication-Results: the built-in Google service's
// setting, and the only id trusted for a Gmail account.
inline constexpr std::string_view kGmailAuthservId = "mx.google.com";

// Runs `work` with the store's writer connection while holding the writer's lock, and lets go
// when `work` returns or throws. The application passes one over its shared writer.
using StoreWriter = std::function<void(const std::function<void(store::Connection&)>& work)>;

// The account as the ingest sees it.
struct IngestAccount {
  std::int64_t account_id = 0;
  bool gmail = false;  // the session's `gmail` flag
  StoreWriter writer;
};

// Remote folder name (compared byte for byte) to local folder id.
using FolderMap = std::map<std::string, std::int64_t>;

// The conversions a message goes through before it is stored. Tests replace them to see how a
// failure inside one stays inside its message; everything else keeps the defaults.
struct IngestConversions {
  std::function<std::string(std::string_view html)> html_to_text;
  std::function<std::string(std::string_view html)> sanitise_html;
  std::function<safety::Facts(const store::IncomingMessage& completed,
                              const std::vector<std::string>& trusted_ids)>
      facts;
  IngestConversions();
};

// Completes and stores the batch, then assesses it: provisionally while the account has no sync
// state yet, else settled, after which the account's provisional rows are assessed again in
// pages, each page under its own hold of the writer lock. A conversion that throws costs only its
// message's cleaned HTML (the snippet stands in for a missing text) or its facts (empty ones).
// Store failures (store::DbError) end the call; when they come after the write, the batch is
// stored.
void ingest_imap_message(const IngestAccount& account, const FolderMap& folders,
                         std::vector<store::IncomingMessage> batch,
                         const IngestConversions& conversions = {});

}  // namespace envelark::imap

// What every step of a sync round works on, and the step that lists the account's folders into
// the store.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mail-provider/provider.h"
#include "mail-store/records.h"
#include "mail-sync/host.h"
#include "net/wake.h"

namespace envelark::sync {

// The engine works in the contract's terms.
using provider::ChangeBatch;
using provider::MailProvider;
using provider::RemoteFolder;
using provider::RenumberedFolder;
using provider::SetAsideMessage;
using provider::SyncError;
using provider::SyncResult;
using provider::WatchStream;

class StalledWalks;  // sync_steps.h

// A folder's remote id → its row id in the store, for the folders the server listed last.
using FolderIds = std::map<std::string, std::int64_t>;

// Stores fetched messages through the provider's own ingest (cleaning, safety facts,
// assessment), taking the writer itself; store failures are thrown.
using Ingest = std::function<void(const FolderIds& folders, std::vector<store::IncomingMessage>)>;

// What a staged write can leave for later: its batch's assessment, worked out while the next
// batch is written. The steps run in order, once each; `begin` and `finish` take the writer
// themselves, `work` never does. Store failures are thrown.
struct LaterAssessment {
  std::function<void()> begin, work, finish;
};

// The write that the first half of a staged ingest hands back; it takes the writer itself. What
// it leaves of the batch's assessment comes back, and the batch is complete once that finished.
using IngestWrite = std::function<std::optional<LaterAssessment>()>;

// A provider's ingest in two halves: the conversion, which touches no store and so can run
// while an earlier batch is written, and the write it hands back. Both together do what the
// provider's Ingest does.
using StagedIngest =
    std::function<IngestWrite(const FolderIds& folders, std::vector<store::IncomingMessage>)>;

// One run of an account's loop: lent by reference to every step; no step owns any of it.
struct SyncContext {
  SyncHost& host;
  std::int64_t account_id = 0;
  MailProvider& provider;
  Ingest ingest;
  // The account's wake handle, which only the account loop waits on; those who want a round
  // soon (sync_now, a queued change) signal it.
  net::WakeSignal* wake = nullptr;
  // Empty when the provider has no staged ingest: all of `ingest` is then the write.
  StagedIngest staged_ingest{};
  // The account task's memory of change walks the server let stall; none: each is the fault.
  StalledWalks* stalled_walks = nullptr;
};

// Lists the folders through the provider and writes each into the store (new rows, or new role
// and name for known ones); folders the server no longer lists keep their rows. A listing with
// no folder at all is an error: a server always has an inbox, and an empty map would leave
// stored mail without its folders. Store failures are thrown (the folders written before stay).
asio::awaitable<SyncResult<FolderIds>> sync_folder_list(SyncContext& context);

// Stores fetched records through the context's ingest on the blocking pool: cleaning, scoring
// and writing a batch take long enough to hold up the runtime's other work (and the next batch's
// download meanwhile). The work owns copies of what it uses. Store failures are thrown here.
asio::awaitable<void> ingest_records(SyncContext& context, const FolderIds& folders,
                                     std::vector<store::IncomingMessage> records);

// The first half of the context's staged ingest, on the blocking pool; what it hands back is
// for write_records. A failure of the conversion comes back as a write that throws it, so that
// it ends the step at that batch's own turn.
asio::awaitable<IngestWrite> prepare_records(SyncContext& context, const FolderIds& folders,
                                             std::vector<store::IncomingMessage> records);

// Runs a write from prepare_records on the blocking pool, with what it left for later. Store
// failures are thrown here.
asio::awaitable<std::optional<LaterAssessment>> write_records(IngestWrite write);

// Runs one step of a later assessment on the blocking pool; store failures are thrown here.
asio::awaitable<void> run_assessment_step(std::function<void()> step);

// Fetches the messages and stores what came back through the context's ingest; true when
// anything came back. A fetched message that is a stored one moved by another client takes over
// its row first (identity.h); with `adopted`, the ids that did are added there. Store failures
// are thrown.
asio::awaitable<SyncResult<bool>> fetch_into_store(SyncContext& context, const FolderIds& folders,
                                                   std::vector<std::string> remote_ids,
                                                   std::vector<std::string>* adopted = nullptr);

}  // namespace envelark::sync

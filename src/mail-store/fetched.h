// Turning a fetched batch into stored mail, for every provider: local folder ids, a plain text
// and the cleaned HTML, the safety facts, then one write and one assessment of the whole batch.
//
// The providers' ingest steps call it on the blocking pool after each successful fetch; they
// differ only in which authentication servers they trust. The conversions run before the
// store's writer lock is taken, the messages of a batch side by side on a few threads; the
// writes run under the lock, on the caller's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-safety/facts.h"
#include "mail-store/connection.h"
#include "mail-store/records.h"
#include "mail-store/safety.h"

namespace envelark::store {

// Runs `work` with the store's writer connection while holding the writer's lock, and lets go
// when `work` returns or throws. The application passes one over its shared writer.
using StoreWriter = std::function<void(const std::function<void(Connection&)>& work)>;

// Remote folder id (compared byte for byte) to local folder id.
using FolderMap = std::map<std::string, std::int64_t>;

// The conversions a message goes through before it is stored. Tests replace them to see how a
// failure inside one stays inside its message; everything else keeps the defaults.
struct IngestConversions {
  std::function<std::string(std::string_view html)> html_to_text;
  std::function<std::string(std::string_view html)> sanitise_html;
  std::function<safety::Facts(const IncomingMessage& completed,
                              const std::vector<std::string>& trusted_ids)>
      facts;
  IngestConversions();
};

// The local ids of the remote folders found in the map, in order, each once.
std::vector<std::int64_t> local_folder_ids(const std::vector<std::string>& remote_folders,
                                           const FolderMap& folders);

// A fetched batch completed for the store (local folders, text, cleaned HTML, safety facts) and
// not yet written. Making one touches no store, so the next batch can be made while the last
// one is written.
struct PreparedBatch {
  std::int64_t account_id = 0;
  std::vector<NewMessage> messages;
  std::vector<safety::Facts> facts;  // beside `messages`, in its order
};

// The first half of ingest_fetched: everything before the write.
PreparedBatch prepare_fetched(std::int64_t account_id, const std::vector<std::string>& trusted_ids,
                              const FolderMap& folders, std::vector<IncomingMessage> batch,
                              const IngestConversions& conversions = {});

// The second half of ingest_fetched: the write and the assessment.
void write_prepared(PreparedBatch batch, const StoreWriter& writer);

// What the assessments of a first sync's batches are worked out with apart from the writer: a
// read connection of their own, opened on the first such batch, and a count of the rows the
// batches' own writes changed, so that a write by anyone else in between can be told apart.
// One serves one walk, whose batches' assessments follow one another.
struct BatchAssessor {
  // What the writer had changed at a moment, to tell later whether anyone else wrote since.
  struct Mark {
    std::int64_t changes = 0;
    std::int64_t own_changes = 0;
  };

  // These three under the writer lock, with the writer connection.
  Mark mark(Connection& writer) const;
  bool others_wrote_since(Connection& writer, const Mark& mark) const;
  // Runs `write`, counting the rows it changes as the assessor's own.
  void write_own(Connection& writer, const std::function<void()>& write);

  std::optional<Connection> reader;
  std::vector<Connection> page_readers;  // while provisional rows are assessed again
  bool without_reader = false;  // the store has no file to open again, or the opening failed
  std::int64_t own_changes = 0;
};

// A stored batch whose assessment is still to come, so that the writer can store the next batch
// meanwhile. The three steps run in order, once each.
class PendingAssessment {
 public:
  PendingAssessment(std::shared_ptr<BatchAssessor> assessor, StoreWriter writer,
                    std::vector<FactsItem> items);

  // Under the writer lock: leaves out the messages removed since they were stored, and holds
  // the reader to the store as it now stands.
  void begin();
  // Without the lock: the verdicts from what the reader sees. A failure is not thrown; finish
  // then works them out under the lock.
  void work();
  // Under the lock: writes the verdicts. When anyone else wrote since `begin` (a sender trusted,
  // a message moved), they could rest on what is no longer so and are worked out again under
  // the lock first.
  void finish();

 private:
  std::shared_ptr<BatchAssessor> assessor_;
  StoreWriter writer_;
  std::vector<FactsItem> items_;
  std::vector<SafetyRow> rows_;
  BatchAssessor::Mark at_begin_;
  bool begun_ = false;
  bool worked_ = false;
};

// write_prepared, with the account's provisional rows assessed again on the assessor's readers,
// a few pages side by side.
void write_prepared(PreparedBatch batch, const StoreWriter& writer,
                    const std::shared_ptr<BatchAssessor>& assessor);

// That write_prepared, with the assessment handed back for later when the account is unsettled
// (its first sync runs) and the assessor has a reader; else all of it, and none is.
std::shared_ptr<PendingAssessment> store_prepared(const std::shared_ptr<BatchAssessor>& assessor,
                                                  PreparedBatch batch, const StoreWriter& writer);

// Completes and stores the batch, then assesses it: provisionally while the account has no sync
// state yet, else settled, after which the account's provisional rows are assessed again in
// pages, each page under its own hold of the writer lock. Only Authentication-Results stamped by
// one of `trusted_ids` count. A conversion that throws costs only its own result: the cleaned
// HTML, the text taken from the HTML (the snippet stands in, as it does for HTML that gives no
// text) or the facts (empty ones). Store failures
// (store::DbError) end the call; when they come after the write, the batch is stored.
void ingest_fetched(std::int64_t account_id, const std::vector<std::string>& trusted_ids,
                    const FolderMap& folders, std::vector<IncomingMessage> batch,
                    const StoreWriter& writer, const IngestConversions& conversions = {});

}  // namespace envelark::store

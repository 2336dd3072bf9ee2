// Completing fetched messages and writing them, with their safety rows, into the store.
#include "mail-store/fetched.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "mail-core/side_by_side.h"
#include "mail-safety/sanitise.h"
#include "mail-store/ingest.h"
#include "mail-store/lookups.h"
#include "mail-store/safety.h"
#include "mail-store/schema.h"

namespace envelark::store {

IngestConversions::IngestConversions()
    : html_to_text([](std::string_view html) { return safety::html_to_text(html); }),
      sanitise_html([](std::string_view html) { return safety::sanitise_html(html); }),
      facts(facts_of_incoming) {}

namespace {

// The text is derived from the HTML as fetched, and only when the message brought none.
void convert_html(IncomingMessage& incoming, const IngestConversions& conversions) {
  NewMessage& message = incoming.message;
  if (!incoming.html) return;
  try {
    std::optional<std::string> text;
    if (!message.text) text = conversions.html_to_text(*incoming.html);
    std::string sanitised = conversions.sanitise_html(*incoming.html);
    if (text) message.text = std::move(text);
    message.sanitised_html = std::move(sanitised);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ingest: the HTML of %s could not be converted: %s\n",
                 message.remote_id.c_str(), e.what());
    message.sanitised_html.reset();
    if (!message.text) message.text = message.snippet;
  }
}

safety::Facts facts_of(const IncomingMessage& incoming, const std::vector<std::string>& trusted_ids,
                       const IngestConversions& conversions) {
  try {
    return conversions.facts(incoming, trusted_ids);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ingest: the safety facts of %s could not be read: %s\n",
                 incoming.message.remote_id.c_str(), e.what());
    return {};
  }
}

}  // namespace

// A name can come twice (Gmail's "INBOX" and "\Inbox" labels both mean the inbox), and a
// repeated link would fail the whole batch's write.
std::vector<std::int64_t> local_folder_ids(const std::vector<std::string>& remote_folders,
                                           const FolderMap& folders) {
  std::vector<std::int64_t> ids;
  for (const std::string& name : remote_folders) {
    const auto found = folders.find(name);
    if (found == folders.end()) continue;
    if (std::find(ids.begin(), ids.end(), found->second) == ids.end()) ids.push_back(found->second);
  }
  return ids;
}

PreparedBatch prepare_fetched(std::int64_t account_id, const std::vector<std::string>& trusted_ids,
                              const FolderMap& folders, std::vector<IncomingMessage> batch,
                              const IngestConversions& conversions) {
  PreparedBatch prepared{account_id, {}, std::vector<safety::Facts>(batch.size())};
  core::side_by_side(batch.size(), [&](std::size_t i) {
    IncomingMessage& incoming = batch[i];
    incoming.message.account_id = account_id;
    incoming.message.folder_ids = local_folder_ids(incoming.folders, folders);
    convert_html(incoming, conversions);
    // Read from the completed message: the cleaned HTML, never the HTML as fetched.
    prepared.facts[i] = facts_of(incoming, trusted_ids, conversions);
  });
  prepared.messages.reserve(batch.size());
  for (IncomingMessage& incoming : batch) prepared.messages.push_back(std::move(incoming.message));
  return prepared;
}

namespace {

std::int64_t total_changes(Connection& connection) {
  return sqlite3_total_changes64(connection.raw());
}

// The items whose messages are still stored: a message removed after its batch was stored (a
// change replayed to the server, the user's delete) gets no safety row.
std::vector<FactsItem> still_stored(Connection& connection, std::vector<FactsItem> items) {
  Statement stored = connection.cached("SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1)");
  std::erase_if(items, [&](const FactsItem& item) {
    stored.bind(1, item.first);
    const bool found = stored.step() && stored.column_int(0) != 0;
    stored.reset();
    return !found;
  });
  return items;
}

// The reader beside `writer`'s file, opened the first time; false when there is none to have.
bool has_reader(BatchAssessor& assessor, Connection& writer) {
  if (assessor.reader) return true;
  if (assessor.without_reader) return false;
  const char* file = sqlite3_db_filename(writer.raw(), "main");
  if (file == nullptr || *file == '\0') {
    assessor.without_reader = true;
    return false;
  }
  try {
    Connection reader = Connection::open(file, OpenMode::ReadOnly);
    set_pragma(reader, "temp_store", "MEMORY");
    // The history reads every contact and the senders' earlier verdicts at each batch.
    set_pragma(reader, "cache_size", "-16384");
    assessor.reader.emplace(std::move(reader));
    return true;
  } catch (const DbError& e) {
    std::fprintf(stderr, "ingest: assessing under the writer, no reader: %s\n", e.what());
    assessor.without_reader = true;
    return false;
  }
}

void end_read(Connection& reader) noexcept {
  try {
    if (!reader.autocommit()) reader.execute_batch("ROLLBACK");
  } catch (const DbError&) {
    // A read that can't be ended is ended when the reader next begins or closes.
  }
}

std::shared_ptr<PendingAssessment> store_then_assess(BatchAssessor* assessor,
                                                     const std::shared_ptr<BatchAssessor>& shared,
                                                     PreparedBatch batch,
                                                     const StoreWriter& writer) {
  const std::int64_t account_id = batch.account_id;
  bool settled = false;
  std::shared_ptr<PendingAssessment> pending;
  writer([&](Connection& held) {
    const std::int64_t before = total_changes(held);
    const std::vector<std::int64_t> ids = store_message(held, batch.messages);
    settled = get_sync_state(held, account_id).has_value();
    std::vector<FactsItem> items;
    items.reserve(batch.facts.size());
    for (std::size_t i = 0; i < batch.facts.size() && i < ids.size(); ++i)
      items.emplace_back(ids[i], std::move(batch.facts[i]));
    if (!settled && assessor != nullptr && has_reader(*assessor, held)) {
      assessor->own_changes += total_changes(held) - before;
      pending = std::make_shared<PendingAssessment>(shared, writer, std::move(items));
      return;
    }
    assess_message(held, std::move(items), settled);
  });

  // Each page under its own hold, so that other tasks can write in between.
  bool more = settled;
  while (more) {
    writer([&](Connection& held) { more = rescore_provisional(held, account_id); });
  }
  return pending;
}

}  // namespace

void write_prepared(PreparedBatch batch, const StoreWriter& writer) {
  store_then_assess(nullptr, nullptr, std::move(batch), writer);
}

std::shared_ptr<PendingAssessment> store_prepared(const std::shared_ptr<BatchAssessor>& assessor,
                                                  PreparedBatch batch, const StoreWriter& writer) {
  return store_then_assess(assessor.get(), assessor, std::move(batch), writer);
}

PendingAssessment::PendingAssessment(std::shared_ptr<BatchAssessor> assessor, StoreWriter writer,
                                     std::vector<FactsItem> items)
    : assessor_(std::move(assessor)), writer_(std::move(writer)), items_(std::move(items)) {}

void PendingAssessment::begin() {
  writer_([&](Connection& held) {
    items_ = still_stored(held, std::move(items_));
    Connection& reader = *assessor_->reader;
    end_read(reader);
    reader.execute_batch("BEGIN");
    try {
      // A read transaction takes its view of the store at its first read: this one, made while
      // nothing else can write.
      Statement first = reader.prepare("SELECT count(*) FROM sqlite_schema");
      first.step();
    } catch (const DbError&) {
      end_read(reader);
      throw;
    }
    changes_at_begin_ = total_changes(held);
    own_changes_at_begin_ = assessor_->own_changes;
    begun_ = true;
  });
}

void PendingAssessment::work() {
  if (!begun_) return;
  Connection& reader = *assessor_->reader;
  try {
    rows_ = assess_rows(reader, items_, false);
    worked_ = true;
  } catch (const DbError& e) {
    std::fprintf(stderr, "ingest: assessing under the writer instead: %s\n", e.what());
    rows_.clear();
  }
  end_read(reader);
}

void PendingAssessment::finish() {
  writer_([&](Connection& held) {
    const std::int64_t before = total_changes(held);
    const bool others_wrote =
        before - changes_at_begin_ != assessor_->own_changes - own_changes_at_begin_;
    if (!worked_ || others_wrote)
      rows_ = assess_rows(held, still_stored(held, std::move(items_)), false);
    write_safety_rows(held, rows_);
    assessor_->own_changes += total_changes(held) - before;
  });
}

void ingest_fetched(std::int64_t account_id, const std::vector<std::string>& trusted_ids,
                    const FolderMap& folders, std::vector<IncomingMessage> batch,
                    const StoreWriter& writer, const IngestConversions& conversions) {
  write_prepared(prepare_fetched(account_id, trusted_ids, folders, std::move(batch), conversions),
                 writer);
}

}  // namespace envelark::store

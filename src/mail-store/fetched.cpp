// Completing fetched messages and writing them, with their safety rows, into the store.
#include "mail-store/fetched.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <unordered_set>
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

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The text is derived from the HTML as fetched, and only when the message brought none. A body
// that can't be cleaned still keeps its text; when the HTML gives none (it broke off inside a
// tag, say, at the size the HTML is kept to), the snippet, read from the whole part, stands in.
void convert_html(IncomingMessage& incoming, const IngestConversions& conversions) {
  NewMessage& message = incoming.message;
  if (!incoming.html) return;
  if (!message.text) {
    try {
      std::string text = conversions.html_to_text(*incoming.html);
      if (!blank(text)) message.text = std::move(text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ingest: the text of %s could not be read from its HTML: %s\n",
                   message.remote_id.c_str(), e.what());
    }
    if (!message.text) message.text = message.snippet;
  }
  try {
    message.sanitised_html = conversions.sanitise_html(*incoming.html);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ingest: the HTML of %s could not be cleaned: %s\n",
                 message.remote_id.c_str(), e.what());
    message.sanitised_html.reset();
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

constexpr std::size_t kRescorePage = 500;
// Each page on a core of its own where there are enough: once the walk is over, the re-scoring
// is all that stands between the last message stored and the first sync's end.
constexpr std::size_t kPagesSideBySide = 8;

std::int64_t total_changes(Connection& connection) {
  return sqlite3_total_changes64(connection.raw());
}

// One page of the account's provisional rows assessed again under the writer, as the store's
// own re-scoring does it; true when more may remain. The run's waiting rows are read with the
// first page.
bool rescore_page(const StoreWriter& writer, std::int64_t account_id,
                  std::optional<WaitingRows>& waiting) {
  bool more = false;
  writer([&](Connection& held) {
    if (!waiting) {
      waiting = has_provisional_rows(held, account_id) ? WaitingRows::read(held) : WaitingRows{};
    }
    more = rescore_provisional(held, account_id, *waiting);
  });
  return more;
}

// The account's provisional rows assessed again page by page, each under its own hold of the
// writer, so that other tasks can write in between.
void rescore_pages(const StoreWriter& writer, std::int64_t account_id) {
  std::optional<WaitingRows> waiting;
  while (rescore_page(writer, account_id, waiting)) {
  }
}

// The items whose messages are still stored: a message removed after its batch was stored (a
// change replayed to the server, the user's delete) gets no safety row.
std::vector<FactsItem> still_stored(Connection& connection, std::vector<FactsItem> items) {
  auto keep_stored = [&] {
    Statement stored = connection.cached("SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1)");
    std::erase_if(items, [&](const FactsItem& item) {
      stored.bind(1, item.first);
      const bool found = stored.step() && stored.column_int(0) != 0;
      stored.reset();
      return !found;
    });
  };
  within_transaction(connection, keep_stored);
  return items;
}

// A read connection on `writer`'s file; none for a store without a file, or when it can't be
// opened (the work is then done under the writer, as without one).
std::optional<Connection> open_reader(Connection& writer) {
  std::optional<Connection> reader = open_reader_beside(writer);
  // The history reads every contact and the senders' earlier verdicts at each batch: 4 MiB
  // holds those of a large mailbox.
  if (reader) set_pragma(*reader, "cache_size", "-4096");
  return reader;
}

// The assessor's reader, opened the first time; false when there is none to have.
bool has_reader(BatchAssessor& assessor, Connection& writer) {
  if (assessor.reader) return true;
  if (assessor.without_reader) return false;
  assessor.reader = open_reader(writer);
  assessor.without_reader = !assessor.reader;
  return assessor.reader.has_value();
}

// The assessor's readers for the re-scoring pages side by side: all of them or none.
bool has_page_readers(BatchAssessor& assessor, Connection& writer) {
  if (assessor.without_reader) return false;
  while (assessor.page_readers.size() < kPagesSideBySide) {
    std::optional<Connection> reader = open_reader(writer);
    if (!reader) {
      assessor.without_reader = true;
      assessor.page_readers.clear();
      return false;
    }
    assessor.page_readers.push_back(std::move(*reader));
  }
  return true;
}

void end_read(Connection& reader) noexcept {
  try {
    if (!reader.autocommit()) reader.execute_batch("ROLLBACK");
  } catch (const DbError&) {
    // A read that can't be ended is ended when the reader next begins or closes.
  }
}

void begin_read(Connection& reader) {
  end_read(reader);
  reader.execute_batch("BEGIN");
  try {
    // A read transaction takes its view of the store at its first read: this one, made while
    // nothing else can write.
    Statement first = reader.cached("SELECT count(*) FROM sqlite_schema");
    first.step();
  } catch (const DbError&) {
    end_read(reader);
    throw;
  }
}

// One page of the account's provisional rows after `after_id`, in id order, with the ids of
// those rated "danger".
struct ProvisionalPage {
  std::vector<std::pair<std::int64_t, std::string>> stored;  // as read: (message id, facts text)
  std::vector<FactsItem> items;  // their facts, read side by side with the other pages
  std::unordered_set<std::int64_t> was_danger;
  std::vector<SafetyRow> rows;
  bool assessed = false;
};

ProvisionalPage read_provisional_page(Connection& reader, std::int64_t account_id,
                                      std::int64_t after_id) {
  ProvisionalPage page;
  Statement rows = reader.cached(
      "SELECT s.message_id, s.facts, s.tier = 'danger' FROM safety s CROSS JOIN messages m "
      "ON m.id = s.message_id WHERE s.provisional = 1 AND s.message_id > ?2 "
      "AND m.account_id = ?1 ORDER BY s.message_id LIMIT ?3");
  rows.bind_all(account_id, after_id, static_cast<std::int64_t>(kRescorePage));
  while (rows.step()) {
    auto [id, facts] = read_id_facts_row(rows);
    if (rows.column_bool(2)) page.was_danger.insert(id);
    page.stored.emplace_back(id, std::move(facts));
  }
  return page;
}

// The page's facts, read from their texts the first time they are needed: on the page's own
// thread when the pages are assessed side by side.
const std::vector<FactsItem>& page_items(ProvisionalPage& page) {
  if (page.items.size() == page.stored.size()) return page.items;
  page.items.clear();
  page.items.reserve(page.stored.size());
  for (const auto& [id, facts] : page.stored)
    page.items.emplace_back(id, safety::read_facts_json(facts));
  return page.items;
}

bool turned_danger_or_back(const ProvisionalPage& page) {
  return std::ranges::any_of(page.rows, [&](const SafetyRow& row) {
    return page.was_danger.contains(row.message_id) !=
           (row.verdict.tier == safety::SafetyTier::Danger);
  });
}

// The provisional rows assessed again once the first sync is over, in rounds of a few pages of
// 500. A round's pages are read from one view of the store, taken under the lock, and assessed
// side by side, each on a reader of its own; then each page is written under its own hold, so
// that other tasks can write in between. Assessed one after the other, a page would see the
// pages before it written. What it would see differently is only the rows they turned into
// "danger" or out of it (the one input of the history that verdicts change), so a page is
// written as assessed only while no page before it in the round did that and nobody else
// wrote; else it is assessed again under the lock, as the pages one by one would be. The
// readers are opened for the work and closed after it.
void rescore_side_by_side(BatchAssessor& assessor, const StoreWriter& writer,
                          std::int64_t account_id) {
  std::int64_t after_id = 0;
  std::optional<WaitingRows> waiting;
  for (bool more = true; more;) {
    std::vector<ProvisionalPage> pages;
    bool side_by_side = false;
    BatchAssessor::Mark at_view;
    writer([&](Connection& held) {
      more = has_provisional_rows(held, account_id);
      if (more && !waiting) waiting = WaitingRows::read(held);
      side_by_side = more && has_page_readers(assessor, held);
      if (!side_by_side) return;
      for (Connection& reader : assessor.page_readers) begin_read(reader);
      at_view = assessor.mark(held);
    });
    if (!more) break;
    if (!side_by_side) {
      more = rescore_page(writer, account_id, waiting);
      continue;
    }
    try {
      Connection& first = assessor.page_readers.front();
      for (std::size_t i = 0; i < kPagesSideBySide; ++i) {
        pages.push_back(read_provisional_page(first, account_id, after_id));
        if (pages.back().stored.size() < kRescorePage) break;
        after_id = pages.back().stored.back().first;
      }
      core::side_by_side(
          pages.size(),
          [&](std::size_t i) {
            pages[i].rows =
                assess_rows(assessor.page_readers[i], page_items(pages[i]), true, &*waiting);
            pages[i].assessed = true;
          },
          1, kPagesSideBySide);
    } catch (const DbError& e) {
      std::fprintf(stderr, "ingest: re-scoring under the writer instead: %s\n", e.what());
    }
    for (Connection& reader : assessor.page_readers) end_read(reader);
    if (pages.empty()) {
      // Not even the first page could be read: one page the usual way.
      more = rescore_page(writer, account_id, waiting);
      continue;
    }
    more = pages.back().stored.size() == kRescorePage;
    bool changed_before = false;
    for (ProvisionalPage& page : pages) {
      writer([&](Connection& held) {
        if (!page.assessed || changed_before || assessor.others_wrote_since(held, at_view))
          page.rows = assess_rows(held, still_stored(held, page_items(page)), true, &*waiting);
        assessor.write_own(held, [&] { write_reassessed_rows(held, page.rows); });
      });
      waiting->take(page.rows);
      changed_before = changed_before || turned_danger_or_back(page);
    }
  }
  assessor.page_readers.clear();
}

// With an assessor, provisional rows are assessed again side by side, and with `leave_for_later`
// an unsettled batch's assessment is handed back instead of done.
std::shared_ptr<PendingAssessment> store_then_assess(const std::shared_ptr<BatchAssessor>& assessor,
                                                     bool leave_for_later, PreparedBatch batch,
                                                     const StoreWriter& writer) {
  const std::int64_t account_id = batch.account_id;
  bool settled = false;
  std::shared_ptr<PendingAssessment> pending;
  writer([&](Connection& held) {
    std::vector<std::int64_t> ids;
    const auto store = [&] { ids = store_message(held, batch.messages); };
    if (assessor) {
      assessor->write_own(held, store);
    } else {
      store();
    }
    settled = get_sync_state(held, account_id).has_value();
    std::vector<FactsItem> items;
    items.reserve(batch.facts.size());
    for (std::size_t i = 0; i < batch.facts.size() && i < ids.size(); ++i)
      items.emplace_back(ids[i], std::move(batch.facts[i]));
    if (!settled && leave_for_later && has_reader(*assessor, held)) {
      pending = std::make_shared<PendingAssessment>(assessor, writer, std::move(items));
      return;
    }
    assess_message(held, std::move(items), settled);
  });

  if (!settled) return pending;
  if (assessor) {
    rescore_side_by_side(*assessor, writer, account_id);
  } else {
    rescore_pages(writer, account_id);
  }
  return pending;
}

}  // namespace

BatchAssessor::Mark BatchAssessor::mark(Connection& writer) const {
  return {total_changes(writer), own_changes};
}

bool BatchAssessor::others_wrote_since(Connection& writer, const Mark& mark) const {
  return total_changes(writer) - mark.changes != own_changes - mark.own_changes;
}

void BatchAssessor::write_own(Connection& writer, const std::function<void()>& write) {
  const std::int64_t before = total_changes(writer);
  write();
  own_changes += total_changes(writer) - before;
}

void write_prepared(PreparedBatch batch, const StoreWriter& writer) {
  store_then_assess(nullptr, false, std::move(batch), writer);
}

void write_prepared(PreparedBatch batch, const StoreWriter& writer,
                    const std::shared_ptr<BatchAssessor>& assessor) {
  store_then_assess(assessor, false, std::move(batch), writer);
}

std::shared_ptr<PendingAssessment> store_prepared(const std::shared_ptr<BatchAssessor>& assessor,
                                                  PreparedBatch batch, const StoreWriter& writer) {
  return store_then_assess(assessor, true, std::move(batch), writer);
}

PendingAssessment::PendingAssessment(std::shared_ptr<BatchAssessor> assessor, StoreWriter writer,
                                     std::vector<FactsItem> items)
    : assessor_(std::move(assessor)), writer_(std::move(writer)), items_(std::move(items)) {}

void PendingAssessment::begin() {
  writer_([&](Connection& held) {
    items_ = still_stored(held, std::move(items_));
    begin_read(*assessor_->reader);
    at_begin_ = assessor_->mark(held);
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
    if (!worked_ || assessor_->others_wrote_since(held, at_begin_))
      rows_ = assess_rows(held, still_stored(held, std::move(items_)), false);
    assessor_->write_own(held, [&] { write_safety_rows(held, rows_); });
  });
}

void ingest_fetched(std::int64_t account_id, const std::vector<std::string>& trusted_ids,
                    const FolderMap& folders, std::vector<IncomingMessage> batch,
                    const StoreWriter& writer, const IngestConversions& conversions) {
  write_prepared(prepare_fetched(account_id, trusted_ids, folders, std::move(batch), conversions),
                 writer);
}

}  // namespace envelark::store

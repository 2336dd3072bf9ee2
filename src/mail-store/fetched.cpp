// Completing fetched messages and writing them, with their safety rows, into the store.
#include "mail-store/fetched.h"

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

void write_prepared(PreparedBatch batch, const StoreWriter& writer) {
  const std::int64_t account_id = batch.account_id;
  bool settled = false;
  writer([&](Connection& held) {
    const std::vector<std::int64_t> ids = store_message(held, batch.messages);
    settled = get_sync_state(held, account_id).has_value();
    std::vector<FactsItem> items;
    items.reserve(batch.facts.size());
    for (std::size_t i = 0; i < batch.facts.size() && i < ids.size(); ++i)
      items.emplace_back(ids[i], std::move(batch.facts[i]));
    assess_message(held, std::move(items), settled);
  });

  // Each page under its own hold, so that other tasks can write in between.
  bool more = settled;
  while (more) {
    writer([&](Connection& held) { more = rescore_provisional(held, account_id); });
  }
}

void ingest_fetched(std::int64_t account_id, const std::vector<std::string>& trusted_ids,
                    const FolderMap& folders, std::vector<IncomingMessage> batch,
                    const StoreWriter& writer, const IngestConversions& conversions) {
  write_prepared(prepare_fetched(account_id, trusted_ids, folders, std::move(batch), conversions),
                 writer);
}

}  // namespace envelark::store

// Messages set aside by the provider: kept, tried again, and stood in for.
#include "mail-sync/set_aside.h"

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <utility>

#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-store/safety.h"
#include "mail-store/settings.h"
#include "mail-sync/status.h"

namespace envelark::sync {

namespace {

std::int64_t now_seconds() { return static_cast<std::int64_t>(now_unix_seconds()); }

std::optional<std::int64_t> integer_of(const core::json::Value& object, std::string_view name) {
  const auto* value = core::json::find(object, name).value;
  if (value == nullptr) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&value->value)) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*u, INT64_MAX));
  }
  if (const auto* i = std::get_if<std::int64_t>(&value->value)) return *i;
  return std::nullopt;
}

std::vector<SetAsideEntry> parse_entries(std::string_view text) {
  std::vector<SetAsideEntry> entries;
  auto parsed = core::json::parse(text, 4);
  if (!parsed || !parsed->array()) return entries;
  for (const auto& item : *parsed->array()) {
    const auto* id = core::json::find(item, "id").value;
    const auto tries = integer_of(item, "tries");
    const auto next = integer_of(item, "next");
    const auto* stand_in = core::json::find(item, "standIn").value;
    if (id == nullptr || !id->string() || !tries || !next) continue;
    entries.push_back({*id->string(), *tries, *next,
                       stand_in != nullptr && stand_in->boolean() && *stand_in->boolean()});
  }
  return entries;
}

void save_entries(store::Connection& writer, std::int64_t account_id,
                  const std::vector<SetAsideEntry>& entries) {
  if (entries.empty()) {
    store::write_setting(writer, set_aside_key(account_id), std::nullopt);
    return;
  }
  std::string text;
  core::json::Writer(text).array(entries, [](core::json::Writer& out, const SetAsideEntry& entry) {
    out.begin_object()
        .string("id", entry.remote_id)
        .i64("next", entry.next_try)
        .boolean("standIn", entry.stand_in)
        .i64("tries", entry.tries)
        .end_object();
  });
  store::write_setting(writer, set_aside_key(account_id), text);
}

std::vector<SetAsideEntry> read_entries(store::Connection& writer, std::int64_t account_id) {
  auto text = store::read_setting(writer, set_aside_key(account_id));
  return text ? parse_entries(*text) : std::vector<SetAsideEntry>{};
}

std::vector<SetAsideEntry>::iterator entry_of(std::vector<SetAsideEntry>& entries,
                                              std::string_view remote_id) {
  return std::ranges::find_if(entries, [&](const auto& e) { return e.remote_id == remote_id; });
}

// One more failed try of the message, which waits the longer for its next one.
SetAsideEntry& count_failure(std::vector<SetAsideEntry>& entries, const std::string& remote_id,
                             std::int64_t now) {
  auto entry = entry_of(entries, remote_id);
  if (entry == entries.end()) entry = entries.insert(entries.end(), SetAsideEntry{remote_id});
  ++entry->tries;
  entry->next_try = now + set_aside_wait(entry->tries);
  return *entry;
}

// The entries of fetched messages are done with. A stand-in's note must not outlive it: an
// email without any text replaces it with an empty one.
void forget_fetched(std::vector<SetAsideEntry>& entries,
                    std::vector<store::IncomingMessage>& records) {
  for (auto& record : records) {
    auto entry = entry_of(entries, record.message.remote_id);
    if (entry == entries.end()) continue;
    if (entry->stand_in && !record.message.text && !record.html) record.message.text.emplace();
    entries.erase(entry);
  }
}

}  // namespace

std::string set_aside_key(std::int64_t account_id) {
  return fmt::format("set-aside:{}", account_id);
}

std::vector<SetAsideEntry> read_set_aside(SyncContext& context) {
  auto writer = context.host.writer->lock();
  return read_entries(*writer, context.account_id);
}

std::int64_t set_aside_wait(std::int64_t tries) {
  constexpr std::int64_t kFirst = 300;
  constexpr std::int64_t kLongest = 86'400;
  std::int64_t wait = kFirst;
  for (std::int64_t i = 1; i < tries && wait < kLongest; ++i) wait *= 2;
  return std::min(wait, kLongest);
}

asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> fetch_keeping_set_aside(
    SyncContext& context, std::vector<std::string> remote_ids, store::Connection* reader) {
  auto fetch = context.provider.fetch_messages(std::move(remote_ids));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return fetched;
  const auto set_aside = context.provider.take_set_aside();
  // Entries are written only under the writer and only by this account's task, which is where
  // any entry for these messages would have come from before their fetch: the reader sees it.
  if (reader && set_aside.empty() && read_entries(*reader, context.account_id).empty())
    co_return fetched;
  auto writer = context.host.writer->lock();
  auto entries = read_entries(*writer, context.account_id);
  if (entries.empty() && set_aside.empty()) co_return fetched;
  forget_fetched(entries, *fetched);
  const std::int64_t now = now_seconds();
  for (const auto& message : set_aside) count_failure(entries, message.remote_id, now);
  save_entries(*writer, context.account_id, entries);
  co_return fetched;
}

asio::awaitable<SyncResult<void>> retry_set_aside(SyncContext& context, const FolderIds& folders) {
  std::vector<std::string> due;
  for (const auto& entry : read_set_aside(context)) {
    if (entry.next_try <= now_seconds() && due.size() < kRetriesPerRound) {
      due.push_back(entry.remote_id);
    }
  }
  bool stored = false;
  for (const auto& remote_id : due) {
    // One at a time: a few that still fail together would read as a server that can't hand
    // anything over.
    auto fetch = context.provider.fetch_messages({remote_id});
    auto fetched = co_await std::move(fetch);
    const auto set_aside = context.provider.take_set_aside();
    std::vector<store::IncomingMessage> records;
    std::vector<SetAsideEntry> entries;
    {
      auto writer = context.host.writer->lock();
      entries = read_entries(*writer, context.account_id);
      const std::int64_t now = now_seconds();
      if (!fetched) {
        if (fetched.error().code() == FailureCode::SignInNeeded) {
          co_return std::unexpected(std::move(fetched.error()));
        }
        // The server can't be asked now: this counts as a try, the rest wait for a later round.
        count_failure(entries, remote_id, now);
        save_entries(*writer, context.account_id, entries);
        break;
      }
      records = std::move(*fetched);
      forget_fetched(entries, records);
      for (const auto& message : set_aside) {
        SetAsideEntry& entry = count_failure(entries, message.remote_id, now);
        // The stand-in never takes the place of the email itself, stored before.
        const bool replaceable =
            entry.stand_in ||
            !store::message_id_by_remote(*writer, context.account_id, message.remote_id);
        if (entry.tries >= kStandInAfter && replaceable) {
          records.push_back(message.stand_in);
          entry.stand_in = true;
        }
      }
      // Neither fetched nor set aside: the server no longer has it.
      const bool answered =
          std::ranges::any_of(records,
                              [&](const auto& r) { return r.message.remote_id == remote_id; }) ||
          std::ranges::any_of(set_aside, [&](const auto& m) { return m.remote_id == remote_id; });
      if (!answered) {
        if (auto gone = entry_of(entries, remote_id); gone != entries.end()) entries.erase(gone);
      }
    }
    if (!records.empty()) {
      auto ingest = ingest_records(context, folders, std::move(records));
      co_await std::move(ingest);
      stored = true;
    }
    auto writer = context.host.writer->lock();
    save_entries(*writer, context.account_id, entries);
  }
  if (stored) announce_mail_changed(context.host, context.account_id);
  co_return SyncResult<void>{};
}

}  // namespace envelark::sync

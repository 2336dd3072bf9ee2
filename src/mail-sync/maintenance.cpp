// The re-cleaning and link re-check passes over an account's stored mail.
#include "mail-sync/maintenance.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mail-safety/facts.h"
#include "mail-safety/links.h"
#include "mail-safety/sanitise.h"
#include "mail-store/lookups.h"
#include "mail-store/safety.h"
#include "mail-store/settings.h"
#include "mail-sync/replay.h"

namespace envelark::sync {

namespace {

// Gives other users of the writer room between link pages.
constexpr std::chrono::milliseconds kLinkPagePause{20};

std::string cleaning_again_from_key(std::int64_t account_id) {
  return fmt::format("cleaning-again-from:{}", account_id);
}

std::string links_checking_from_key(std::int64_t account_id) {
  return fmt::format("links-checking-from:{}", account_id);
}

// A whole text of ASCII digits with an optional sign: "+" always, "-" only for signed types.
// Anything else, or a number out of range, is none.
template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  Number value{};
  const char* end = text.data() + text.size();
  auto [stop, failure] = std::from_chars(text.data(), end, value);
  if (failure != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// The second number of a cleaning version ("3.1" → 1). A release that changes only how HTML is
// cleaned raises the first number and keeps the second; any other change raises the second.
std::optional<std::uint32_t> cleaning_minor(std::string_view version) {
  const auto stop = version.find('.');
  if (stop == std::string_view::npos) return std::nullopt;
  return parse_decimal<std::uint32_t>(version.substr(stop + 1));
}

using Position = std::pair<std::int64_t, std::int64_t>;  // (sent_at, id) of the last message done

// "{sent_at}:{id}"; anything else restarts the pass from the newest message.
std::optional<Position> parse_position(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto sent_at = parse_decimal<std::int64_t>(text.substr(0, colon));
  auto id = parse_decimal<std::int64_t>(text.substr(colon + 1));
  if (!sent_at || !id) return std::nullopt;
  return Position{*sent_at, *id};
}

std::optional<std::string> read_setting(SyncContext& context, const std::string& key) {
  auto writer = context.host.writer->lock();
  return store::read_setting(*writer, key);
}

// Drops the pass's position and stores the version its mail is now made with, in that order:
// a pass whose version key is current never runs again, so the position must go first.
void finish_pass(SyncContext& context, const std::string& position_key,
                 const std::string& version_key, std::string_view version) {
  auto writer = context.host.writer->lock();
  store::write_setting(*writer, position_key, std::nullopt);
  store::write_setting(*writer, version_key, std::string(version));
}

void tell_mail_changed(SyncContext& context) {
  emit_account_event(context.host, "mail-changed", context.account_id);
  wake_background_tasks(context.host);
}

}  // namespace

std::string cleaned_with_key(std::int64_t account_id) {
  return fmt::format("cleaned-with:{}", account_id);
}

std::string links_checked_with_key(std::int64_t account_id) {
  return fmt::format("links-checked-with:{}", account_id);
}

asio::awaitable<SyncResult<bool>> recleaning_pass(SyncContext& context) {
  const std::string version_key = cleaned_with_key(context.account_id);
  const std::optional<std::string> stored = read_setting(context, version_key);
  if (stored == safety::kCleaningVersion) co_return false;
  // With the second number unchanged only the HTML cleaning differs, so only HTML bodies are
  // redone; a version that can't be read that far redoes everything.
  const bool only_cleaned =
      stored && cleaning_minor(*stored) == cleaning_minor(safety::kCleaningVersion);

  const std::string position_key = cleaning_again_from_key(context.account_id);
  const std::optional<std::string> saved = read_setting(context, position_key);
  std::optional<Position> position = saved ? parse_position(*saved) : std::nullopt;

  auto folders = co_await sync_folder_list(context);
  if (!folders) co_return std::unexpected(std::move(folders.error()));

  for (;;) {
    std::vector<store::DatedMessage> page;
    {
      auto writer = context.host.writer->lock();
      page = store::older_messages_page(*writer, context.account_id, only_cleaned, position);
    }
    if (page.empty()) break;

    // Sends wait for the next round, where they go beside the fetching.
    auto replay = replay_pending_ops(context, nullptr, QueuedOps::Changes);
    if (auto replayed = co_await std::move(replay); !replayed) {
      co_return std::unexpected(std::move(replayed.error()));
    }
    std::vector<std::string> remote_ids;
    remote_ids.reserve(page.size());
    for (const store::DatedMessage& message : page) remote_ids.push_back(message.remote_id);
    auto store = fetch_into_store(context, *folders, std::move(remote_ids));
    if (auto stored = co_await std::move(store); !stored) {
      co_return std::unexpected(std::move(stored.error()));
    }

    // The page's own last row, not the last message fetched: a message the server no longer
    // has is passed over, not asked for again.
    position = Position{page.back().sent_at, page.back().id};
    {
      auto writer = context.host.writer->lock();
      store::write_setting(*writer, position_key,
                           fmt::format("{}:{}", position->first, position->second));
    }
    tell_mail_changed(context);
    if (page.size() < store::kOlderMessagesPage) break;
  }

  finish_pass(context, position_key, version_key, safety::kCleaningVersion);
  co_return true;
}

asio::awaitable<SyncResult<void>> link_recheck_pass(SyncContext& context) {
  const std::string version_key = links_checked_with_key(context.account_id);
  if (read_setting(context, version_key) == safety::kLinkCheckVersion) co_return SyncResult<void>{};

  const std::string position_key = links_checking_from_key(context.account_id);
  const std::optional<std::string> saved = read_setting(context, position_key);
  std::int64_t last_id = saved ? parse_decimal<std::int64_t>(*saved).value_or(0) : 0;

  bool rechecked = false;
  for (;;) {
    std::vector<store::RecheckItem> page;
    {
      auto writer = context.host.writer->lock();
      page = store::messages_to_recheck(*writer, context.account_id, last_id);
    }
    if (page.empty()) break;

    std::vector<store::FactsItem> items;
    items.reserve(page.size());
    for (const store::RecheckItem& row : page) {
      // Facts that can't be read are left as they are: rewriting them would keep only the links
      // and lose the authentication and sender facts for good. The re-cleaning builds them anew.
      std::optional<safety::Facts> facts = safety::try_read_facts_json(row.facts);
      if (!facts) continue;
      facts->links = safety::extract_links(row.sanitised_html);
      items.emplace_back(row.message_id, std::move(*facts));
    }
    last_id = page.back().message_id;
    const bool any = !items.empty();
    {
      // One holding: the assessment must be marked by the sync state it was made under.
      auto writer = context.host.writer->lock();
      if (any) {
        const bool settled = store::get_sync_state(*writer, context.account_id).has_value();
        store::assess_message(*writer, std::move(items), settled);
      }
      store::write_setting(*writer, position_key, std::to_string(last_id));
    }
    rechecked = rechecked || any;

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, kLinkPagePause);
    co_await pause.async_wait(asio::use_awaitable);
  }

  finish_pass(context, position_key, version_key, safety::kLinkCheckVersion);
  if (rechecked) tell_mail_changed(context);
  co_return SyncResult<void>{};
}

}  // namespace envelark::sync

// Test doubles for the engine's tests: a mail provider whose answers a test scripts, a host that
// records the events it raises, a way to run one coroutine to its end, and the check that a
// first sync stored each message once.
#pragma once
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mail-store/schema.h"
#include "mail-store/test_support.h"
#include "mail-sync/context.h"
#include "net/test_support.h"
#include "provider-imap/ingest.h"
#include "provider-imap/session.h"

namespace envelark::sync::testing {

using net::run_to_end;

// Answers from what the test put in; every call is recorded.
class FakeProvider final : public MailProvider {
 public:
  std::vector<RemoteFolder> folders;
  std::optional<SyncError> folder_failure;
  std::map<std::string, store::IncomingMessage> messages;      // what fetch_messages finds
  std::deque<SyncResult<void>> fetch_outcomes;                 // success once they run out
  std::deque<SyncResult<void>> apply_outcomes;                 // success once they run out
  std::vector<std::pair<std::string, std::string>> moved_ids;  // handed over by take_moved_ids
  std::function<void(const store::MailOp&)> on_apply;          // runs while an op is "on the wire"
  std::function<asio::awaitable<void>(const store::MailOp&)> slow_apply;  // awaited after on_apply
  std::vector<store::MailOp> applied;
  std::string mark = "mark";                           // what folder_mark answers
  std::vector<std::string> refs;                       // the account's mail, newest first
  std::deque<SyncResult<ChangeBatch>> change_batches;  // an empty batch once they run out
  std::vector<std::string> change_positions;           // the positions folder_changes was given
  std::function<void()> on_list;                       // runs at each folder listing
  // Once the change batches run out: this many more, each with a new position, more to come and
  // nothing in it (a server that never gets to its changes).
  int stalled_batches = 0;
  // Each message listing's after text, in order; the hook runs first, on the engine's side (the
  // ingest runs on the blocking pool, where changing the fake's mail would race the listing).
  std::vector<std::optional<std::string>> listed_after;
  std::function<void()> on_list_refs;
  std::function<SyncResult<std::unique_ptr<WatchStream>>()> make_watch;  // else watch fails
  std::vector<std::vector<std::string>> fetched;
  std::function<asio::awaitable<void>()> slow_fetch;  // awaited before a fetch answers
  // Messages fetch_messages can't read: set aside instead, each standing in for itself.
  std::map<std::string, store::IncomingMessage> unreadable;
  std::vector<SetAsideMessage> set_aside;  // handed over by take_set_aside
  int folder_listings = 0;

  asio::awaitable<SyncResult<std::vector<RemoteFolder>>> list_remote_folders() override {
    ++folder_listings;
    if (on_list) on_list();
    if (folder_failure) co_return std::unexpected(*folder_failure);
    co_return folders;
  }
  asio::awaitable<SyncResult<std::string>> folder_mark() override { co_return mark; }
  asio::awaitable<SyncResult<std::vector<std::string>>> list_message_refs(
      std::optional<std::string> after, std::size_t wanted) override {
    if (on_list_refs) on_list_refs();
    listed_after.push_back(after);
    auto at = refs.begin();
    if (after) {
      at = std::find(refs.begin(), refs.end(), *after);
      if (at != refs.end()) ++at;
    }
    std::vector<std::string> page;
    for (; at != refs.end() && page.size() < wanted; ++at) page.push_back(*at);
    co_return page;
  }
  asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> fetch_messages(
      std::vector<std::string> remote_ids) override {
    fetched.push_back(remote_ids);
    if (slow_fetch) {
      auto slow = slow_fetch();
      co_await std::move(slow);
    }
    if (!fetch_outcomes.empty()) {
      SyncResult<void> outcome = std::move(fetch_outcomes.front());
      fetch_outcomes.pop_front();
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    }
    std::vector<store::IncomingMessage> found;
    for (const auto& id : remote_ids) {
      if (auto it = unreadable.find(id); it != unreadable.end()) {
        set_aside.push_back({id, it->second});
      } else if (auto it = messages.find(id); it != messages.end()) {
        found.push_back(it->second);
      }
    }
    co_return found;
  }
  asio::awaitable<SyncResult<ChangeBatch>> folder_changes(std::string position) override {
    change_positions.push_back(position);
    if (change_batches.empty() && stalled_batches > 0) {
      --stalled_batches;
      co_return ChangeBatch{
          {}, {}, "s" + std::to_string(change_positions.size()), std::nullopt, true};
    }
    if (change_batches.empty()) co_return ChangeBatch{{}, {}, position, std::nullopt, false};
    auto batch = std::move(change_batches.front());
    change_batches.pop_front();
    co_return batch;
  }
  asio::awaitable<SyncResult<std::unique_ptr<WatchStream>>> watch() override {
    if (make_watch) co_return make_watch();
    co_return std::unexpected(SyncError::other("no watching here"));
  }
  asio::awaitable<SyncResult<std::string>> create_folder(std::string name) override {
    co_return name;
  }
  asio::awaitable<SyncResult<std::string>> fetch_part(std::string) override {
    co_return std::string();
  }
  std::vector<std::pair<std::string, std::string>> take_moved_ids() override {
    return std::exchange(moved_ids, {});
  }
  std::vector<SetAsideMessage> take_set_aside() override { return std::exchange(set_aside, {}); }
  asio::awaitable<SyncResult<void>> apply_op(store::MailOp op) override {
    applied.push_back(op);
    if (on_apply) on_apply(op);
    if (slow_apply) {
      auto slow = slow_apply(op);
      co_await std::move(slow);
    }
    if (apply_outcomes.empty()) co_return SyncResult<void>{};
    SyncResult<void> outcome = std::move(apply_outcomes.front());
    apply_outcomes.pop_front();
    co_return outcome;
  }
};

// After a first sync of `count` messages (each with a subject of its own) that ended, however
// often it was cut short: each is stored once, in one folder, counted once in its conversation,
// with its safety row and its search entry.
inline void expect_stored_once(store::Connection& connection, std::int64_t count) {
  for (const char* sql :
       {"SELECT count(*) FROM messages", "SELECT count(DISTINCT subject) FROM messages",
        "SELECT count(DISTINCT remote_id) FROM messages", "SELECT count(*) FROM message_folders",
        "SELECT sum(message_count) FROM conversations", "SELECT count(*) FROM safety",
        "SELECT count(*) FROM messages_fts"}) {
    EXPECT_EQ(store::testing::scalar_int(connection, sql), count) << sql;
  }
  EXPECT_EQ(store::testing::scalar_int(connection,
                                       "SELECT count(*) FROM accounts WHERE sync_state IS NOT "
                                       "NULL AND first_sync_position IS NULL"),
            1);
}

struct Event {
  std::string name;
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
};

// A migrated store in a scratch folder behind a host that records events, with account 1.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    host_.writer =
        std::make_shared<StoreWriter>(std::move(store::open_store(dir_ / "mail.db").writer));
    host_.sync_log = dir_ / "sync.log";
    host_.emit = [this](std::string_view name, std::string_view payload) {
      events_.push_back({std::string(name), std::string(payload)});
    };
    run_sql(
        "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
        "VALUES (1, 'Home', 'me@home.example', 'imap', 'home', 245, 0.14)");
  }

  void run_sql(const std::string& sql) { host_.writer->lock()->execute_batch(sql); }
  std::int64_t scalar(const std::string& sql) {
    auto writer = host_.writer->lock();
    return store::testing::scalar_int(*writer, sql);
  }
  SyncContext context() {
    return SyncContext{host_, 1, provider_,
                       [this](const FolderIds& folders, std::vector<store::IncomingMessage> batch) {
                         ingested_.emplace_back(folders, std::move(batch));
                       }};
  }

  store::testing::TempDir dir_;
  SyncHost host_;
  FakeProvider provider_;
  std::vector<Event> events_;
  std::vector<std::pair<FolderIds, std::vector<store::IncomingMessage>>> ingested_;
};

// Account 1 of the host on a real IMAP session, stored through the IMAP provider's own ingest.
inline SyncContext imap_context(SyncHost& host, imap::ImapSession& session) {
  imap::IngestAccount account{1, session.gmail, [&host](const auto& work) {
                                auto writer = host.writer->lock();
                                work(*writer);
                              }};
  return SyncContext{
      host, 1, session,
      [account](const FolderIds& folders, std::vector<store::IncomingMessage> batch) {
        imap::ingest_imap_message(account, folders, std::move(batch));
      }};
}

}  // namespace envelark::sync::testing

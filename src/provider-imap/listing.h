// The command steps that learn what is on the server and bring it home, on a locked slot:
// listing messages for the first sync, changes since a stored position, fetching messages in
// batches, and single parts on request. The session's operations run them.
#pragma once
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-store/records.h"
#include "provider-imap/session.h"

namespace envelark::imap {

using provider::ChangeBatch;

// One message as a listing reports it.
struct MessageRef {
  std::string remote_id;
  std::uint64_t modseq = 0;  // 0 when the answer carried none
  std::uint32_t uid = 0;
  friend bool operator==(const MessageRef&, const MessageRef&) = default;
};

inline constexpr std::size_t kChangeBudget = 500;
inline constexpr std::size_t kFetchBatch = 50;
inline constexpr std::size_t kBodyPrefix = 393'216;
inline constexpr std::size_t kUncheckedFetch = 20;
// The largest single part, or whole message, fetched on request.
inline constexpr std::size_t kLargestPart = 256u << 20;  // fetches this small skip the budget check
inline constexpr std::string_view kNoFoldersListed = "The mail server didn't list any folders.";
inline constexpr std::string_view kDailyLimitReached =
    "Gmail limits how much can be downloaded each day, so older mail will carry on later.";

// UID, MODSEQ (and X-GM-MSGID on Gmail) of the messages in `uid_set` of the selected folder;
// `suffix` is empty or a CHANGEDSINCE modifier. Answers without a UID (or a Gmail id) are skipped.
asio::awaitable<SyncResult<std::vector<MessageRef>>> fetch_imap_changes(ImapConnectionSlot& slot,
                                                                        std::string_view folder,
                                                                        std::uint32_t validity,
                                                                        std::string_view uid_set,
                                                                        std::string_view suffix);

// The first-sync page: up to `wanted` remote ids, newest first per folder, folders in sync
// order. Fills the slot's refs with where each one lives.
asio::awaitable<SyncResult<std::vector<std::string>>> list_imap_message_refs(
    ImapConnectionSlot& slot, std::optional<std::string> after, std::size_t wanted);

// Changes since the stored position, at most 500 per call (ties at the cut kept together), with
// the full listing of what is still there when the counts don't add up, at most once per
// `full_check_interval` in one session.
asio::awaitable<SyncResult<ChangeBatch>> imap_folder_changes(ImapConnectionSlot& slot,
                                                             std::string_view stored);

// The Gmail download budget of one provider: a refusal once the window's bytes reached `limit`,
// and the count of an operation's bytes. A window restarts when more than a day has passed.
bool download_budget_spent(ImapSharedState& shared, std::uint64_t limit, Instant now);
void count_downloaded(ImapSharedState& shared, std::uint64_t bytes, Instant now);

// Brings the slot's connection back after a server ended it over one message.
using Reconnect = std::function<asio::awaitable<SyncResult<void>>()>;

// The fetched messages, converted; `bytes` receives the body bytes fetched (also on failure,
// where the caller doesn't count them). A message that fails in company (refused, or an answer
// that can't be read) is asked for on its own, the connection restored with `reconnect` when
// the server ended it; one that fails even alone is left out of the result and goes to
// `set_aside` with its stand-in. When every message failed, so did the fetch. A message longer
// than its prefix has the two ends of each base64 leaf fetched as well, which tell its size.
// `let_go`, when given, runs once the slot is no longer used, before the last answers are
// converted: the caller can hand the connection on meanwhile. Nothing after it fails but a
// conversion, which throws.
asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> fetch_imap_messages(
    ImapConnectionSlot& slot, const std::vector<std::string>& references, std::uint64_t& bytes,
    const Reconnect& reconnect = {}, std::vector<provider::SetAsideMessage>* set_aside = nullptr,
    const std::function<void()>& let_go = {});

// The bytes a part key names ("{encoding}:{section}:{remote id}"), decoded; the key "n::{id}"
// gives the whole message as the server keeps it.
asio::awaitable<SyncResult<std::string>> fetch_imap_part(ImapConnectionSlot& slot,
                                                         std::string_view key);

inline constexpr std::string_view kPartKeyUnusable = "That attachment can't be found.";
inline constexpr std::string_view kMessageGone = "That email isn't on the server any more.";
inline constexpr std::string_view kPartGone = "That attachment isn't on the server any more.";

// The raw source of one message over a session of its own, which is dropped afterwards.
asio::awaitable<SyncResult<std::string>> imap_raw_message(const ImapProvider& provider,
                                                          std::string secret,
                                                          std::string remote_id);

}  // namespace envelark::imap

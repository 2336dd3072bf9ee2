// The account's IMAP session: one live connection, reused, checked and reconnected, and a second
// one for fetches and listings that overlap.
#pragma once
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mail-provider/provider.h"
#include "net/async_mutex.h"
#include "net/strand.h"
#include "provider-imap/connection.h"
#include "provider-imap/layout.h"
#include "provider-imap/position.h"
#include "provider-imap/provider.h"

namespace envelark::imap {

// Everything about the session's connection; touched only by the holder of the session's lock.
struct ImapConnectionSlot {
  std::optional<std::pair<std::string, Mark>> selected;  // folder remote name and its SELECT
  Duration full_check_interval{};
  std::optional<Instant> last_full_check;
  std::optional<ImapConnection> connection;                           // none: disconnected
  std::map<std::string, std::pair<std::string, std::uint32_t>> refs;  // remote id → folder, UID
  std::shared_ptr<const FolderLayout> layout;
  // Folders that held mail when last selected: the walk selects those at once, without asking
  // for their STATUS first, which would only find them holding mail again.
  std::set<std::string, std::less<>> held_mail;
  // A message's remote id before a MOVE on servers other than Gmail → its id in the destination
  // (from the server's COPYUID), so that later changes queued under the old id still find it.
  std::map<std::string, std::string> moved;
  // The same pairs in the order the moves made them, until the session hands them over.
  std::vector<std::pair<std::string, std::string>> moved_in_order;
};

class LiveSession;

// One IMAP account as the sync engine (or a single command) works with it. Operations take
// turns on the one connection in arrival order; each waits for the session's lock, finds the
// connection checked or replaced, and gives a failed connection up before it lets go. A fetch or
// a listing that finds that connection taken and a second one free runs on the second, opened
// when first needed: the first sync's reading ahead keeps two fetches under way, which one
// connection would serve one after the other. Every operation runs on the session's strand,
// whichever executor it is called from.
class ImapSession final : public provider::MailProvider {
 public:
  ImapSession(const ImapProvider& provider, ServerAddress imap, ServerAddress smtp,
              std::string secret, ImapConnection connection, net::Strand strand);

  asio::awaitable<SyncResult<std::vector<RemoteFolder>>> list_remote_folders() override;
  asio::awaitable<SyncResult<std::string>> folder_mark() override;
  asio::awaitable<SyncResult<std::vector<std::string>>> list_message_refs(
      std::optional<std::string> after, std::size_t wanted) override;
  asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> fetch_messages(
      std::vector<std::string> remote_ids) override;
  asio::awaitable<SyncResult<provider::ChangeBatch>> folder_changes(std::string position) override;
  asio::awaitable<SyncResult<std::string>> create_folder(std::string name) override;
  asio::awaitable<SyncResult<std::unique_ptr<provider::WatchStream>>> watch() override;
  asio::awaitable<SyncResult<std::string>> fetch_part(std::string part_key) override;
  asio::awaitable<SyncResult<void>> apply_op(store::MailOp op) override;
  asio::awaitable<SyncResult<std::vector<std::string>>> gone_from_server(
      std::vector<std::string> remote_ids) override;
  std::vector<std::pair<std::string, std::string>> take_moved_ids() override;
  std::vector<provider::SetAsideMessage> take_set_aside() override;

  const ServerAddress imap;
  const ServerAddress smtp;
  const std::string user_name;
  const Duration send_retry_gap;
  const Duration idle_period;
  const Duration idle_answer_limit;
  const Duration idle_check_after;
  const std::uint64_t daily_download_limit;
  const bool password_sign_in;
  const std::function<void(const std::string& message_id, std::int64_t at)> keep_uncertain_send;
  // Whether the connection the session was opened with announced Gmail; the ingest reads it
  // without waiting for the connection's turn.
  const bool gmail;
  const ConnectOptions connect;
  const std::shared_ptr<ImapSharedState> shared;
  // Set by whoever learns that the connection is no longer to be trusted (the IDLE watcher);
  // the next operation then starts on a fresh one.
  const std::shared_ptr<std::atomic<bool>> drop_connection;

 private:
  friend asio::awaitable<SyncResult<LiveSession>> live_imap_session(ImapSession& session);
  friend asio::awaitable<SyncResult<LiveSession>> live_reading_session(ImapSession& session);
  friend asio::awaitable<SyncResult<void>> send_via_smtp_and_file(ImapSession& session,
                                                                  store::Send send);
  friend asio::awaitable<SyncResult<ImapConnection>> connect_imap_again(ImapSession& session);

  // Runs an operation's body on the session's strand, where its connections were made: their
  // completions and a caller's cancellation then never meet from two threads.
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> body) {
    return net::run_on_strand(strand_, std::move(body));
  }

  // What the next sign-in uses: the current secret when the provider can say, else the one the
  // session was opened with.
  asio::awaitable<SyncResult<std::string>> sign_in_secret() const;

  const std::string secret_;  // never shown
  const std::function<asio::awaitable<SyncResult<std::string>>()> current_secret_;
  const net::Strand strand_;
  net::AsyncMutex slot_lock_;
  ImapConnectionSlot slot_;
  net::AsyncMutex second_lock_;
  ImapConnectionSlot second_slot_;  // never connected until two reads overlap
  bool second_refused_ = false;     // the server wouldn't open it; only on the session's strand
  // What the latest listings found where, and the latest folder layout, kept apart from either
  // connection so that a fetch on the other one needn't look its messages up again.
  std::mutex listed_lock_;
  std::deque<std::map<std::string, std::pair<std::string, std::uint32_t>>> listed_;
  std::shared_ptr<const FolderLayout> listed_layout_;
  std::mutex moved_lock_;  // the moved ids are taken from outside the session's strand
  std::vector<std::pair<std::string, std::string>> moved_ids_;
  std::mutex set_aside_lock_;  // taken from outside the session's strand too
  std::vector<provider::SetAsideMessage> set_aside_;
  std::mutex last_used_lock_;
  Instant last_used_;
  Instant second_used_;

  // The slot, held under `lock`, checked or connected anew for an operation; `used` is when
  // the slot's previous operation began, replaced by now; `dropped`: the connection is replaced.
  asio::awaitable<SyncResult<LiveSession>> ready_slot(net::AsyncLock lock, ImapConnectionSlot& slot,
                                                      Instant& used, bool dropped);
  // The slot given the latest layout and the locations listed for `remote_ids` it doesn't know.
  void lend_listed(ImapConnectionSlot& slot, const std::vector<std::string>& remote_ids);
  // The slot's layout, and after a listing of the first sync's batch the locations it found, for
  // the other connection.
  void keep_listed(const ImapConnectionSlot& slot, bool listing);
};

// The session's slot, locked for one operation; released when destroyed.
class LiveSession {
 public:
  LiveSession() = default;  // holds nothing; for containers of results
  LiveSession(net::AsyncLock lock, ImapSession& session, ImapConnectionSlot& slot)
      : lock_(std::move(lock)), session_(&session), slot_(&slot) {}
  ImapSession& session() { return *session_; }
  ImapConnectionSlot& slot() { return *slot_; }

 private:
  net::AsyncLock lock_;
  ImapSession* session_ = nullptr;
  ImapConnectionSlot* slot_ = nullptr;
};

// Delivers a queued mail once (an earlier attempt's copy in Sent counts), then files it in
// Sent; a try too soon after an uncertain one, in this run or as the op records, is held back.
// Defined with the sending steps.
asio::awaitable<SyncResult<void>> send_via_smtp_and_file(ImapSession& session, store::Send send);
// Another signed-in connection with the session's settings: the IDLE watcher's, or one that
// takes the place of a connection an operation had to drop.
asio::awaitable<SyncResult<ImapConnection>> connect_imap_again(ImapSession& session);

// Parses both addresses, connects and signs in.
asio::awaitable<SyncResult<std::unique_ptr<ImapSession>>> open_imap_session(
    const ImapProvider& provider, std::string secret);

// Waits its turn for the session's connection, first come first served; a connection idle for
// `idle_check_after` or more is checked with NOOP first, and a lost or dropped one is replaced.
// On failure the lock is already released.
asio::awaitable<SyncResult<LiveSession>> live_imap_session(ImapSession& session);
// For a fetch or a listing: the first connection when it is free, else the second when that is
// free (connected or checked as the first is), else the first in its turn.
asio::awaitable<SyncResult<LiveSession>> live_reading_session(ImapSession& session);

// Closes the connection after a failed operation (no LOGOUT) and forgets the selected folder;
// what the slot knows about folders and messages stays.
void discard_imap_connection(ImapConnectionSlot& slot);

// The limits of a command whose answer speaks of every message of the selected folder (a change
// listing, a search), at about `bytes_per_message` each.
CommandLimits whole_folder_limits(const ImapConnectionSlot& slot, std::size_t bytes_per_message);

// The limits of a UID FETCH of `uids`, each answer up to `answer_bytes` and about
// `bytes_per_message` on average. What it asks for is the FETCH answers for those UIDs: only they
// give it more time.
CommandLimits uid_fetch_limits(const std::vector<std::uint32_t>& uids, std::size_t answer_bytes,
                               std::uint64_t bytes_per_message);

// The command exchange on the slot's connection; "not connected" without one. Besides what the
// command asks for, the server may report on every message of the selected folder meanwhile.
asio::awaitable<SyncResult<void>> slot_command(ImapConnectionSlot& slot, const Command& command,
                                               const UntaggedHandler& on_untagged = {},
                                               const CommandLimits& limits = {});

// The incoming half of the server check when an account with its own servers is added or its
// password typed again: a full sign-in with the typed password, then the session is dropped.
asio::awaitable<SyncResult<void>> check_incoming_server(std::string imap_address,
                                                        std::string smtp_address,
                                                        std::string user_name, std::string password,
                                                        ConnectOptions options = {});

}  // namespace envelark::imap

// Opening the session, taking its connection for an operation, and the operations on it.
#include "provider-imap/session.h"

#include <iterator>

#include "provider-imap/changes.h"
#include "provider-imap/client.h"
#include "provider-imap/fetch.h"
#include "provider-imap/listing.h"
#include "provider-imap/worker.h"

namespace envelark::imap {

namespace {

// An operation's failure after it took the slot gives the connection up, so that the next
// operation starts on a fresh one.
template <class T>
SyncResult<T> discard_on_failure(ImapConnectionSlot& slot, SyncResult<T> result) {
  if (!result) discard_imap_connection(slot);
  return result;
}

// After Reset the connection is fine: only what the store remembers is out of date.
template <class T>
SyncResult<T> discard_unless_reset(ImapConnectionSlot& slot, SyncResult<T> result) {
  if (!result && result.error().code() != FailureCode::Reset) discard_imap_connection(slot);
  return result;
}

}  // namespace

ImapSession::ImapSession(const ImapProvider& provider, ServerAddress imap_server,
                         ServerAddress smtp_server, std::string secret, ImapConnection connection,
                         net::Strand strand)
    : imap(std::move(imap_server)),
      smtp(std::move(smtp_server)),
      user_name(provider.user_name),
      send_retry_gap(provider.send_retry_gap),
      idle_period(provider.idle_period),
      idle_answer_limit(provider.idle_answer_limit),
      idle_check_after(provider.idle_check_after),
      daily_download_limit(provider.daily_download_limit),
      password_sign_in(provider.password_sign_in),
      keep_uncertain_send(provider.keep_uncertain_send),
      gmail(connection.gmail),
      connect(provider.connect),
      shared(provider.shared),
      drop_connection(std::make_shared<std::atomic<bool>>(false)),
      secret_(std::move(secret)),
      current_secret_(provider.current_secret),
      strand_(std::move(strand)),
      last_used_(std::chrono::steady_clock::now()),
      second_used_(last_used_) {
  slot_.full_check_interval = provider.full_check_interval;
  second_slot_.full_check_interval = provider.full_check_interval;
  slot_.connection.emplace(std::move(connection));
}

asio::awaitable<SyncResult<std::unique_ptr<ImapSession>>> open_imap_session(
    const ImapProvider& provider, std::string secret) {
  auto imap = parse_server_address(provider.imap_address);
  if (!imap) co_return std::unexpected(imap.error());
  auto smtp = parse_server_address(provider.smtp_address);
  if (!smtp) co_return std::unexpected(smtp.error());
  // The session's connections are made, and all its work done, on a strand of its own.
  auto strand = net::new_strand(co_await asio::this_coro::executor);
  auto open = [&]() -> asio::awaitable<SyncResult<std::unique_ptr<ImapSession>>> {
    auto connection = co_await connect_imap(*imap, provider.user_name, secret,
                                            provider.password_sign_in, provider.connect);
    if (!connection) co_return std::unexpected(connection.error());
    co_return std::make_unique<ImapSession>(provider, std::move(*imap), std::move(*smtp),
                                            std::move(secret), std::move(*connection), strand);
  };
  co_return co_await net::run_on_strand(strand, open());
}

asio::awaitable<SyncResult<std::string>> ImapSession::sign_in_secret() const {
  if (!current_secret_) co_return secret_;
  auto asking = current_secret_();
  co_return co_await std::move(asking);
}

void discard_imap_connection(ImapConnectionSlot& slot) {
  if (slot.connection) slot.connection->client->close();
  slot.connection.reset();
  slot.selected.reset();
}

namespace {

// How many listings' locations a fetch on either connection can find: the reading ahead lists
// two batches beyond those it fetches.
constexpr std::size_t kListingsKept = 4;

}  // namespace

asio::awaitable<SyncResult<LiveSession>> ImapSession::ready_slot(net::AsyncLock lock,
                                                                 ImapConnectionSlot& slot,
                                                                 Instant& used, bool dropped) {
  ImapSession& session = *this;
  Duration idle{};
  {
    std::lock_guard guard(session.last_used_lock_);
    const auto now = std::chrono::steady_clock::now();
    idle = now > used ? now - used : Duration::zero();
    used = now;
  }
  if (dropped) discard_imap_connection(slot);
  if (slot.connection && idle >= session.idle_check_after) {
    // A failed check is no failure of the operation: the connection is simply replaced.
    if (!co_await imap_command_exchange(*slot.connection, Command("NOOP"))) {
      discard_imap_connection(slot);
    }
  }
  if (!slot.connection) {
    auto secret = co_await session.sign_in_secret();
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    auto connection = co_await connect_imap(session.imap, session.user_name, *secret,
                                            session.password_sign_in, session.connect);
    if (!connection) co_return std::unexpected(connection.error());
    slot.connection.emplace(std::move(*connection));
    slot.selected.reset();
  }
  co_return LiveSession(std::move(lock), session, slot);
}

asio::awaitable<SyncResult<LiveSession>> live_imap_session(ImapSession& session) {
  auto lock = co_await session.slot_lock_.lock();
  // A second connection left over from reads that overlapped is let go once it has stood unused
  // as long as a connection may before it is checked: the reading ahead that needs it keeps it
  // busy, and what else comes is served by the first.
  if (auto second = session.second_lock_.try_lock(); second && session.second_slot_.connection) {
    std::lock_guard guard(session.last_used_lock_);
    if (std::chrono::steady_clock::now() - session.second_used_ >= session.idle_check_after) {
      discard_imap_connection(session.second_slot_);
    }
  }
  const bool dropped = session.drop_connection->exchange(false);
  co_return co_await session.ready_slot(std::move(lock), session.slot_, session.last_used_,
                                        dropped);
}

asio::awaitable<SyncResult<LiveSession>> live_reading_session(ImapSession& session) {
  if (auto first = session.slot_lock_.try_lock()) {
    const bool dropped = session.drop_connection->exchange(false);
    co_return co_await session.ready_slot(std::move(*first), session.slot_, session.last_used_,
                                          dropped);
  }
  if (!session.second_refused_) {
    if (auto second = session.second_lock_.try_lock()) {
      // The flag is the first connection's to clear; both were opened to the same server.
      const bool dropped = session.drop_connection->load();
      auto live = co_await session.ready_slot(std::move(*second), session.second_slot_,
                                              session.second_used_, dropped);
      if (live) co_return live;
      // A server that limits a user's connections turns the second one away: the reads wait
      // for the first, as they would with none, for as long as the session lasts. Whatever
      // else kept it from opening, the first connection reports for itself.
      session.second_refused_ = true;
    }
  }
  co_return co_await live_imap_session(session);
}

void ImapSession::lend_listed(ImapConnectionSlot& slot,
                              const std::vector<std::string>& remote_ids) {
  std::lock_guard guard(listed_lock_);
  // The first connection's own layout may be newer than the one kept from it.
  if (&slot == &second_slot_ && listed_layout_) slot.layout = listed_layout_;
  for (const auto& id : remote_ids) {
    if (slot.refs.contains(id)) continue;
    for (auto listing = listed_.rbegin(); listing != listed_.rend(); ++listing) {
      if (auto found = listing->find(id); found != listing->end()) {
        slot.refs.emplace(id, found->second);
        break;
      }
    }
  }
}

void ImapSession::keep_listed(const ImapConnectionSlot& slot, bool listing) {
  std::lock_guard guard(listed_lock_);
  if (slot.layout) listed_layout_ = slot.layout;
  if (!listing) return;
  listed_.push_back(slot.refs);
  while (listed_.size() > kListingsKept) listed_.pop_front();
}

asio::awaitable<SyncResult<void>> slot_command(ImapConnectionSlot& slot, const Command& command,
                                               const UntaggedHandler& on_untagged,
                                               const CommandLimits& limits) {
  if (!slot.connection)
    co_return std::unexpected(SyncError::of(FailureCode::Closed, std::string(kNotConnected)));
  CommandLimits with_folder = limits;
  if (slot.selected) with_folder.answers += slot.selected->second.exists;
  co_return co_await imap_command_exchange(*slot.connection, command, on_untagged, with_folder);
}

CommandLimits whole_folder_limits(const ImapConnectionSlot& slot, std::size_t bytes_per_message) {
  const std::uint64_t messages = slot.selected ? slot.selected->second.exists : 0;
  CommandLimits limits;
  limits.answer_bytes = std::max<std::size_t>(
      kDefaultResponseBytes, static_cast<std::size_t>(messages * bytes_per_message));
  limits.more_bytes = messages * bytes_per_message;
  return limits;
}

CommandLimits uid_fetch_limits(const std::vector<std::uint32_t>& uids, std::size_t answer_bytes,
                               std::uint64_t bytes_per_message) {
  CommandLimits limits;
  limits.answer_bytes = answer_bytes;
  limits.answers = uids.size();
  limits.more_bytes = bytes_per_message * uids.size();
  limits.asked_for = [set = uid_set_text(uids)](const Response& response) {
    return answers_uid_in(response, set);
  };
  return limits;
}

asio::awaitable<SyncResult<std::vector<RemoteFolder>>> ImapSession::list_remote_folders() {
  auto body = [&]() -> asio::awaitable<SyncResult<std::vector<RemoteFolder>>> {
    auto live = co_await live_imap_session(*this);
    if (!live) co_return std::unexpected(live.error());
    auto layout = discard_on_failure(live->slot(), co_await list_imap_folders(live->slot()));
    if (!layout) co_return std::unexpected(layout.error());
    keep_listed(live->slot(), false);
    co_return (*layout)->folders;
  };
  co_return co_await on_strand(body());
}

asio::awaitable<SyncResult<std::string>> ImapSession::folder_mark() {
  auto body = [&]() -> asio::awaitable<SyncResult<std::string>> {
    auto live = co_await live_imap_session(*this);
    if (!live) co_return std::unexpected(live.error());
    co_return discard_on_failure(live->slot(), co_await imap_folder_mark(live->slot()));
  };
  co_return co_await on_strand(body());
}

asio::awaitable<SyncResult<std::vector<std::string>>> ImapSession::list_message_refs(
    std::optional<std::string> after, std::size_t wanted) {
  auto body = [&]() -> asio::awaitable<SyncResult<std::vector<std::string>>> {
    auto live = co_await live_reading_session(*this);
    if (!live) co_return std::unexpected(live.error());
    if (after) lend_listed(live->slot(), {*after});
    auto listed = discard_unless_reset(
        live->slot(), co_await list_imap_message_refs(live->slot(), after, wanted));
    if (listed) keep_listed(live->slot(), true);
    co_return listed;
  };
  co_return co_await on_strand(body());
}

asio::awaitable<SyncResult<provider::ChangeBatch>> ImapSession::folder_changes(
    std::string position) {
  auto body = [&]() -> asio::awaitable<SyncResult<provider::ChangeBatch>> {
    auto live = co_await live_imap_session(*this);
    if (!live) co_return std::unexpected(live.error());
    co_return discard_unless_reset(live->slot(),
                                   co_await imap_folder_changes(live->slot(), position));
  };
  co_return co_await on_strand(body());
}

asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> ImapSession::fetch_messages(
    std::vector<std::string> remote_ids) {
  auto body = [&]() -> asio::awaitable<SyncResult<std::vector<store::IncomingMessage>>> {
    auto live = co_await live_reading_session(*this);
    if (!live) co_return std::unexpected(live.error());
    auto& slot = live->slot();
    lend_listed(slot, remote_ids);
    const bool gmail = slot.connection && slot.connection->gmail;
    // Refused before anything is sent, so the connection stays.
    if (gmail && remote_ids.size() > kUncheckedFetch &&
        download_budget_spent(*shared, daily_download_limit, std::chrono::steady_clock::now())) {
      co_return std::unexpected(SyncError::other(std::string(kDailyLimitReached)));
    }
    // A server that ends the connection over a message it can't read gets a new one, so that
    // the messages after it are fetched all the same.
    const Reconnect reconnect = [this, &slot]() -> asio::awaitable<SyncResult<void>> {
      auto connection = co_await connect_imap_again(*this);
      if (!connection) co_return std::unexpected(connection.error());
      slot.connection.emplace(std::move(*connection));
      slot.selected.reset();
      co_return SyncResult<void>{};
    };
    std::uint64_t bytes = 0;
    std::vector<provider::SetAsideMessage> set_aside;
    // The next operation may use the connection while the last answers are converted; a
    // failure after that is a conversion's, thrown, which leaves the connection alone.
    const std::function<void()> let_go = [&live] { *live = LiveSession(); };
    auto fetched = discard_on_failure(
        slot, co_await fetch_imap_messages(slot, remote_ids, bytes, reconnect, &set_aside, let_go));
    if (fetched) {
      count_downloaded(*shared, bytes, std::chrono::steady_clock::now());
      std::lock_guard guard(set_aside_lock_);
      std::move(set_aside.begin(), set_aside.end(), std::back_inserter(set_aside_));
    }
    co_return fetched;
  };
  co_return co_await on_strand(body());
}

std::vector<provider::SetAsideMessage> ImapSession::take_set_aside() {
  std::lock_guard guard(set_aside_lock_);
  return std::exchange(set_aside_, {});
}

asio::awaitable<SyncResult<std::vector<std::string>>> ImapSession::gone_from_server(
    std::vector<std::string> remote_ids) {
  auto body = [&]() -> asio::awaitable<SyncResult<std::vector<std::string>>> {
    auto live = co_await live_imap_session(*this);
    if (!live) co_return std::unexpected(live.error());
    co_return discard_on_failure(live->slot(),
                                 co_await imap_gone_from_server(live->slot(), remote_ids));
  };
  co_return co_await on_strand(body());
}

asio::awaitable<SyncResult<std::string>> ImapSession::fetch_part(std::string part_key) {
  auto body = [&]() -> asio::awaitable<SyncResult<std::string>> {
    auto live = co_await live_imap_session(*this);
    if (!live) co_return std::unexpected(live.error());
    co_return discard_on_failure(live->slot(), co_await fetch_imap_part(live->slot(), part_key));
  };
  co_return co_await on_strand(body());
}

asio::awaitable<SyncResult<std::string>> ImapSession::create_folder(std::string name) {
  auto body = [&]() -> asio::awaitable<SyncResult<std::string>> {
    auto live = co_await live_imap_session(*this);
    if (!live) co_return std::unexpected(live.error());
    co_return discard_on_failure(live->slot(), co_await imap_create_folder(live->slot(), name));
  };
  co_return co_await on_strand(body());
}

asio::awaitable<SyncResult<void>> check_incoming_server(std::string imap_address,
                                                        std::string smtp_address,
                                                        std::string user_name, std::string password,
                                                        ConnectOptions options) {
  auto provider =
      new_imap_provider(std::move(imap_address), std::move(smtp_address), std::move(user_name));
  provider.password_sign_in = true;
  provider.connect = std::move(options);
  auto session = co_await open_imap_session(provider, std::move(password));
  if (!session) co_return std::unexpected(session.error());
  co_return SyncResult<void>{};
}

}  // namespace envelark::imap

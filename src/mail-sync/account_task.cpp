// The supervision of an account's sync.
#include "mail-sync/account_task.h"

#include <algorithm>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <cstdio>

#include "base/log.h"
#include "mail-auth/token_cache.h"
#include "mail-store/accounts.h"
#include "mail-store/queue.h"
#include "mail-sync/account_loop.h"
#include "mail-sync/credentials.h"
#include "mail-sync/sync_steps.h"
#include "net/blocking.h"

namespace envelark::sync {

namespace {

using Duration = std::chrono::steady_clock::duration;

Duration doubled(Duration value, const BackOff& back_off) {
  return std::min(value * 2, back_off.most);
}

// Keeps one kind of start (a run of the loop, a connection) from following the last at once for
// ever: a run that ends cleanly as soon as it began (a watch that closes at once), or a
// connection refused again after each good round, would otherwise spin.
class Floor {
 public:
  explicit Floor(const BackOff& back_off) : back_off_(back_off), floor_(back_off.first) {}
  void started() { started_ = back_off_.now(); }
  // How long the next start waits: nothing after one that lasted the floor or longer.
  Duration hold_back() {
    const Duration lasted = back_off_.now() - started_;
    if (lasted >= floor_) {
      floor_ = back_off_.first;
      return Duration::zero();
    }
    const Duration wait = floor_ - lasted;
    floor_ = doubled(floor_, back_off_);
    return wait;
  }

 private:
  const BackOff& back_off_;
  Duration floor_;
  std::chrono::steady_clock::time_point started_{};
};

SyncStatus status(SyncStatus::Kind kind) { return SyncStatus{kind, {}}; }

// A task being stopped sees its operations fail; that is no news for the account's status.
asio::awaitable<void> end_if_stopped() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

// A connection, or why there is none: no reason means a new sign-in is needed.
struct ConnectFailure {
  std::optional<Failure> reason;
};

asio::awaitable<std::expected<ConnectedAccount, ConnectFailure>> connect_account(
    AccountCredential& credential, const ConnectAccount& connect) {
  for (int attempt = 0;; ++attempt) {
    auto token_call = credential.access_token();
    auto token = co_await std::move(token_call);
    if (!token) co_return std::unexpected(ConnectFailure{offline_reason(std::move(token.error()))});
    auto connect_call = connect(std::move(*token));
    auto connected = co_await std::move(connect_call);
    if (connected) co_return std::move(*connected);
    // A refused token may have been revoked or have run out early: once more with a new one.
    if (connected.error().code() == FailureCode::SignInNeeded && attempt == 0) {
      auto forget = credential.forget_access_token();
      co_await std::move(forget);
      continue;
    }
    co_return std::unexpected(ConnectFailure{offline_reason(std::move(connected.error()))});
  }
}

// Runs the loop on one connection until it needs a sign-in; true when the connection made
// progress (a round succeeded, or the first sync moved on).
asio::awaitable<bool> run_connected(SyncHost& host, std::int64_t account_id,
                                    ConnectedAccount& account, net::WakeSignal& wake,
                                    const BackOff& back_off, StalledWalks& stalled_walks) {
  SyncContext context{host,           account_id, *account.provider,
                      account.ingest, &wake,      account.staged_ingest,
                      &stalled_walks};
  const auto start = first_sync_progress(context);
  Duration run_back_off = back_off.first;
  Floor floor(back_off);
  bool connected = false;
  for (;;) {
    Failure reason;
    floor.started();
    try {
      auto loop = sync_account_loop(context, connected);
      auto ended = co_await std::move(loop);
      if (ended) {
        run_back_off = back_off.first;
        if (const Duration hold = floor.hold_back(); hold > Duration::zero()) {
          auto wait = back_off.wait(hold, wake);
          co_await std::move(wait);
        }
        continue;
      }
      if (ended.error().code() == FailureCode::SignInNeeded) {
        co_return connected || first_sync_progress(context) != start;
      }
      reason = std::move(ended.error().at_host(account.server_host)).failure();
    } catch (const store::DbError& error) {
      reason = error.failure();
    }
    auto stopped = end_if_stopped();
    co_await std::move(stopped);
    record_sync_status(host, account_id, SyncStatus::offline(std::move(reason)));
    auto wait = back_off.wait(run_back_off, wake);
    co_await std::move(wait);
    run_back_off = doubled(run_back_off, back_off);
  }
}

}  // namespace

asio::awaitable<void> wait_or_wake(Duration delay, net::WakeSignal& wake) {
  auto waiting = wake.wait_for(delay);
  co_await std::move(waiting);
}

asio::awaitable<SyncResult<std::string>> OAuthCredential::access_token() {
  auto token = cache_->access_token();
  co_return co_await std::move(token);
}

asio::awaitable<void> OAuthCredential::forget_access_token() {
  auto forget = cache_->forget_access_token();
  co_await std::move(forget);
}

asio::awaitable<void> supervise_account(SyncHost& host, std::int64_t account_id,
                                        AccountCredential& credential, ConnectAccount connect,
                                        net::WakeSignal& wake, BackOff back_off) {
  Duration connect_back_off = back_off.first;
  Floor floor(back_off);
  bool sign_in_retried = false;
  // Kept over connections: a server that lets its change walks stall does so on the next one too.
  // A start-over costs a whole first sync, so at most one per longest back-off.
  StalledWalks stalled_walks(back_off.most, back_off.now);
  for (;;) {
    // A wait cut short by a stop ends like a wake: the stop must not come out as news.
    auto waited = end_if_stopped();
    co_await std::move(waited);
    record_sync_status(host, account_id, status(SyncStatus::Kind::Syncing));
    auto connect_call = connect_account(credential, connect);
    auto connected = co_await std::move(connect_call);
    auto stopped = end_if_stopped();
    co_await std::move(stopped);
    if (!connected) {
      if (!connected.error().reason) break;
      record_sync_status(host, account_id, SyncStatus::offline(*connected.error().reason));
      auto wait = back_off.wait(connect_back_off, wake);
      co_await std::move(wait);
      connect_back_off = doubled(connect_back_off, back_off);
      continue;
    }
    connect_back_off = back_off.first;
    floor.started();
    auto run = run_connected(host, account_id, *connected, wake, back_off, stalled_walks);
    const bool progressed = co_await std::move(run);
    // Given up only when a refused token follows a connection that achieved nothing, and only
    // after one retry with a fresh token in the task's life.
    auto ended = end_if_stopped();
    co_await std::move(ended);
    if (sign_in_retried && !progressed) break;
    auto forget = credential.forget_access_token();
    co_await std::move(forget);
    // The first retry with a fresh token goes at once; a later one only after the floor.
    if (const Duration hold = sign_in_retried ? floor.hold_back() : Duration::zero();
        hold > Duration::zero()) {
      auto wait = back_off.wait(hold, wake);
      co_await std::move(wait);
    }
    sign_in_retried = true;
  }
  record_sync_status(host, account_id, status(SyncStatus::Kind::SignInNeeded));
}

}  // namespace envelark::sync

// Starting and stopping an account's task.
namespace envelark::sync {

namespace {

class StoredGrantEvents final : public auth::GrantEvents {
 public:
  StoredGrantEvents(std::shared_ptr<platform::CredentialStore> store, std::int64_t account_id)
      : store_(std::move(store)), account_id_(account_id) {}

  asio::awaitable<std::optional<std::string>> grant_renewed(Grant grant) override {
    auto save = [store = store_, id = account_id_, grant = std::move(grant)] {
      auto saved = save_grant(*store, id, grant);
      return saved ? std::optional<std::string>() : std::optional<std::string>(saved.error());
    };
    auto saving = net::run_blocking(std::move(save));
    co_return co_await std::move(saving);
  }

  // A newer sign-in may have stored another grant meanwhile; only the refused one goes.
  asio::awaitable<void> grant_rejected(Grant grant) override {
    auto forget = [store = store_, id = account_id_, grant = std::move(grant)] {
      auto stored = load_account_secret(*store, id);
      const Grant* held = stored ? std::get_if<Grant>(&*stored) : nullptr;
      if (held && *held == grant) (void)delete_account_secret(*store, id);
      return true;
    };
    auto forgetting = net::run_blocking(std::move(forget));
    co_await std::move(forgetting);
  }

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::int64_t account_id_;
};

// The account's credential of the form its service signs in with, or none when the stored
// secret doesn't fit it (or there is no preset for the service).
std::shared_ptr<AccountCredential> account_credential(
    const SyncHost& host, const store::AccountRow& row,
    const std::expected<Secret, std::string>& secret,
    std::optional<auth::BearerToken> initial_token) {
  if (!secret) return nullptr;
  if (row.service == store::Service::Imap) {
    const Password* password = std::get_if<Password>(&*secret);
    if (!password || !row.servers) return nullptr;
    return std::make_shared<PasswordCredential>(password->password);
  }
  const Grant* grant = std::get_if<Grant>(&*secret);
  const auto& preset = row.service == store::Service::Google ? host.google : host.fastmail;
  if (!grant || !preset || !preset->auth) return nullptr;
  auto events = stored_grant_events(host.credentials, row.id);
  auto cache = std::make_shared<auth::TokenCache>(preset->auth, std::move(events), *grant,
                                                  std::move(initial_token));
  return std::make_shared<OAuthCredential>(std::move(cache));
}

}  // namespace

std::shared_ptr<auth::GrantEvents> stored_grant_events(
    std::shared_ptr<platform::CredentialStore> store, std::int64_t account_id) {
  return std::make_shared<StoredGrantEvents>(std::move(store), account_id);
}

namespace {

template <class Map, class Value>
void erase_if_held(Map& map, std::int64_t account_id, const Value& value) {
  if (auto found = map.find(account_id); found != map.end() && found->second == value)
    map.erase(found);
}

// What a task published in the host's tables, so that forgetting it takes out its own entries
// and never those of a newer task of the same account. Touched only on the task's strand.
struct Published {
  std::shared_ptr<AccountCredential> credential;
  std::shared_ptr<net::WakeSignal> wake;
  bool forgotten = false;

  void clear_from(SyncHost& host, std::int64_t account_id) const {
    host.sync_statuses.lock()->erase(account_id);
    erase_if_held(*host.account_credentials.lock(), account_id, credential);
    erase_if_held(*host.account_wakers.lock(), account_id, wake);
  }
};

asio::awaitable<void> account_sync_task(std::shared_ptr<SyncHost> host, std::int64_t account_id,
                                        std::optional<auth::BearerToken> initial_token,
                                        std::shared_ptr<Published> published) {
  std::optional<store::AccountRow> row;
  {
    auto writer = host->writer->lock();
    for (store::AccountRow& candidate : store::list_accounts_rows(*writer)) {
      if (candidate.id == account_id) row = std::move(candidate);
    }
    // A task stopped mid-try left its mark: the op is due again (counted as tried).
    if (row) store::reset_interrupted_tries(*writer, account_id);
  }
  if (!row) co_return;
  auto store = host->credentials;
  auto load = [store, account_id] {
    return store ? load_account_secret(*store, account_id)
                 : std::expected<Secret, std::string>(std::unexpected("no credential store"));
  };
  auto loading = net::run_blocking(load);
  auto secret = co_await std::move(loading);
  // A stop may have come while the secret was read: a stopped task publishes nothing. The stop
  // runs on this strand too, so it comes either before this check or after what follows.
  auto stopped = end_if_stopped();
  co_await std::move(stopped);
  std::shared_ptr<AccountCredential> credential =
      account_credential(*host, *row, secret, std::move(initial_token));
  if (!credential) {
    record_sync_status(*host, account_id, status(SyncStatus::Kind::SignInNeeded));
    co_return;
  }
  auto wake = std::make_shared<net::WakeSignal>();
  published->credential = credential;
  published->wake = wake;
  host->account_credentials.lock()->insert_or_assign(account_id, credential);
  host->account_wakers.lock()->insert_or_assign(account_id, wake);
  if (host->fetch_identities) host->fetch_identities(account_id, row->service, credential);

  AccountConnection connection;
  if (host->connect_account) connection = host->connect_account(*host, *row, credential);
  if (!connection.connect) {
    record_sync_status(*host, account_id, status(SyncStatus::Kind::SignInNeeded));
    co_return;
  }
  auto supervision =
      supervise_account(*host, account_id, *credential, std::move(connection.connect), *wake);
  co_await std::move(supervision);
}

}  // namespace

void start_account_sync(const std::shared_ptr<SyncHost>& host,
                        const asio::any_io_executor& executor, std::int64_t account_id,
                        std::optional<auth::BearerToken> initial_token) {
  auto strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto published = std::make_shared<Published>();
  std::weak_ptr<SyncHost> weak_host = host;
  asio::co_spawn(
      strand, account_sync_task(host, account_id, std::move(initial_token), published),
      // The signal lives as long as the task: the task's frames point into it.
      asio::bind_cancellation_slot(
          signal->slot(), [signal, published, weak_host, account_id](std::exception_ptr error) {
            // Whatever a forgotten task still did on its way out goes with it.
            if (std::shared_ptr<SyncHost> host = weak_host.lock(); host && published->forgotten)
              published->clear_from(*host, account_id);
            if (!error) return;
            try {
              std::rethrow_exception(error);
            } catch (const std::system_error& stopped) {
              // A stop ends the task this way; that is no news.
              if (stopped.code() != asio::error::operation_aborted)
                log_failure("sync task ended", stopped.what());
            } catch (...) {
              log_current_failure("sync task ended");
            }
          }));
  // Emitted on the task's strand: the signal is no more thread-safe than the task. Forgetting
  // clears here for a task that has already ended, and again when a running one ends.
  std::function<void(bool)> stop = [strand, signal, published, weak_host, account_id](bool forget) {
    asio::post(strand, [signal, published, weak_host, account_id, forget] {
      published->forgotten = published->forgotten || forget;
      signal->emit(asio::cancellation_type::terminal);
      std::shared_ptr<SyncHost> host = weak_host.lock();
      if (forget && host) published->clear_from(*host, account_id);
    });
  };
  std::function<void(bool)> earlier;
  {
    auto tasks = host->sync_tasks.lock();
    auto& entry = (*tasks)[account_id];
    earlier = std::exchange(entry, std::move(stop));
  }
  if (earlier) earlier(false);
}

namespace {

std::function<void(bool)> take_task(SyncHost& host, std::int64_t account_id) {
  std::function<void(bool)> stop;
  auto tasks = host.sync_tasks.lock();
  if (auto found = tasks->find(account_id); found != tasks->end()) {
    stop = std::move(found->second);
    tasks->erase(found);
  }
  return stop;
}

}  // namespace

void stop_account_sync(SyncHost& host, std::int64_t account_id) {
  if (std::function<void(bool)> stop = take_task(host, account_id)) stop(false);
}

void forget_account_sync(SyncHost& host, std::int64_t account_id) {
  if (std::function<void(bool)> stop = take_task(host, account_id)) stop(true);
  // Gone at once for whoever looks next; the stop clears again on the task's strand, after
  // anything the task was still doing there.
  host.sync_statuses.lock()->erase(account_id);
  host.account_credentials.lock()->erase(account_id);
  host.account_wakers.lock()->erase(account_id);
}

}  // namespace envelark::sync

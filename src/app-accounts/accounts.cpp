// Creating, re-keying, removing and listing accounts.
#include "app-accounts/accounts.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <type_traits>

#include <fmt/format.h>

#include "app/app.h"
#include "app/app_state.h"
#include "app/errors.h"
#include "app/json_tree.h"
#include "app/runtime.h"
#include "mail-auth/registration.h"
#include "mail-auth/sign_in.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"
#include "mail-store/accounts.h"
#include "mail-store/json_columns.h"
#include "mail-sync/account_task.h"
#include "net/blocking.h"
#include "provider-imap/provider.h"

namespace envelark::app {

namespace {

// Text and newline go out in a single call, so output from another thread doesn't land between
// them.
void write_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The credential store's calls block: each runs on the blocking pool, with no lock held.
template <class F>
asio::awaitable<std::invoke_result_t<F, platform::CredentialStore&>> with_credentials(
    AppState& state, F work) {
  using Result = std::invoke_result_t<F, platform::CredentialStore&>;
  // The work gets its own shared reference, so the credential store stays alive while a pool
  // thread is using it.
  std::shared_ptr<platform::CredentialStore> store = state.sync->credentials;
  auto call = [store, work = std::move(work)]() -> Result {
    // A missing store is reported as an ordinary failed result. The work passed in must therefore
    // return an expected whose error is a string.
    if (!store) return std::unexpected(std::string("no credential store"));
    return work(*store);
  };
  auto running = net::run_blocking(std::move(call));
  co_return co_await std::move(running);
}

// Chooses the form of storage by what the secret holds: a password, or else a grant. The lambda
// owns its copy, because it runs later on another thread.
asio::awaitable<std::expected<void, std::string>> write_secret(AppState& state,
                                                               std::int64_t account_id,
                                                               sync::Secret secret) {
  auto write = [account_id, secret = std::move(secret)](platform::CredentialStore& store) {
    if (const sync::Password* password = std::get_if<sync::Password>(&secret))
      return sync::save_password(store, account_id, password->password);
    return sync::save_grant(store, account_id, std::get<sync::Grant>(secret));
  };
  auto writing = with_credentials(state, std::move(write));
  co_return co_await std::move(writing);
}

// Only the UserMessage for a missing row counts as gone. Other exceptions, such as a failed read,
// pass through and are not mistaken for a removal.
bool account_exists(AppState& state, std::int64_t account_id) {
  try {
    (void)check_account_exists(state, account_id);
    return true;
  } catch (const UserMessage&) {
    return false;
  }
}

// A new account's row and what hangs off it, for an addition that couldn't keep its credential.
void undo_insert(AppState& state, std::int64_t account_id) {
  try {
    auto writer = state.writer->lock();
    // Called before the account's sync is started, so there is no fetched mail or cached part to
    // clear along with the row.
    store::delete_account_row(*writer, account_id);
  } catch (const std::exception&) {
    // The user hears that the sign-in wasn't saved either way.
  }
}

}  // namespace

// Returns a reference, hence the static empty value for IMAP accounts, which have no sign-in
// service. The other references point into the shared sync state and last only as long as it does.
const std::optional<auth::ServicePreset>& service_preset(const AppState& state,
                                                         store::Service service) {
  static const std::optional<auth::ServicePreset> kNone;
  if (service == store::Service::Imap) return kNone;
  return service == store::Service::Google ? state.sync->google : state.sync->fastmail;
}

// Gives a copy of the row as it was at the time of the call. The lock is gone on return, so a
// caller that waits afterwards can't assume the account still exists; keep_account_secret asks
// again for that reason.
store::AccountRow check_account_exists(AppState& state, std::int64_t account_id) {
  std::vector<store::AccountRow> rows;
  {
    auto reader = state.reader.lock();
    rows = store::list_accounts_rows(*reader);
  }
  for (store::AccountRow& row : rows) {
    if (row.id == account_id) return std::move(row);
  }
  throw UserMessage(std::string(kAccountRemoved));
}

// Works in a fixed order: row, server settings, secret, sync. The row comes first because the
// secret is filed under its id, and the sync last because it needs the rest in place. A failure
// recorded between the insert and the start of the sync removes the row again.
asio::awaitable<std::int64_t> create_account(App& app, AppState& state, store::Service service,
                                             store::AccountDetails details, std::string address,
                                             NewAccountCredential credential) {
  std::string label(core::trim_white_space(details.label));
  // A name of spaces only is trimmed to nothing, and the account is then called by its address.
  if (label.empty()) label = address;
  std::int64_t id = 0;
  {
    auto writer = state.writer->lock();
    try {
      id = store::insert_account(*writer, label, address, service, details.glyph, details.hue,
                                 details.chroma);
    } catch (const store::DbError& error) {
      // A refusal by the database is taken to mean that the address is already there; other
      // database errors go on unchanged.
      if (error.code() == FailureCode::Refused)
        throw UserMessage(fmt::format("{} is already added.", address));
      throw;
    }
  }

  // Failures are collected here instead of thrown, so that the undo and the message are written
  // once for both steps below.
  std::optional<std::string> failure;
  sync::Secret secret;
  std::optional<auth::BearerToken> first_token;
  if (NewPassword* password = std::get_if<NewPassword>(&credential)) {
    try {
      auto writer = state.writer->lock();
      store::set_account_servers(*writer, id, password->servers);
    } catch (const store::DbError& error) {
      failure = user_message_for_error(error);
    }
    secret = sync::Password{std::move(password->password)};
  } else {
    NewGrant& grant = std::get<NewGrant>(credential);
    secret = std::move(grant.grant);
    first_token = std::move(grant.access);
  }
  // When saving the servers failed, the secret isn't written at all, so undoing the row leaves no
  // entry behind in the credential store.
  if (!failure) {
    auto writing = write_secret(state, id, std::move(secret));
    auto written = co_await std::move(writing);
    if (!written) failure = written.error();
  }
  // The user gets one general sentence whichever step failed; the cause goes to stderr only.
  if (failure) {
    undo_insert(state, id);
    write_line("credential manager: " + *failure);
    throw UserMessage(std::string(kCouldNotSaveSignIn));
  }
  // For a password account the first token is empty; for a signed-in one it is the access token
  // just received.
  sync::start_account_sync(state.sync, app.runtime().executor(), id, std::move(first_token));
  sync::emit_account_event(*state.sync, "mail-changed", id);
  co_return id;
}

// Looks for the account both before and after the write. The first look avoids storing a secret
// for an account that is already gone; the second catches a removal during the wait, when no lock
// is held.
asio::awaitable<void> keep_account_secret(AppState& state, std::int64_t account_id,
                                          sync::Secret secret) {
  (void)check_account_exists(state, account_id);
  auto writing = write_secret(state, account_id, std::move(secret));
  auto written = co_await std::move(writing);
  if (!written) {
    write_line("credential manager: " + written.error());
    throw UserMessage(std::string(kCouldNotSaveSignIn));
  }
  // A removal that ran meanwhile may have deleted the entry before this write: the secret
  // would then outlive its account.
  if (!account_exists(state, account_id)) {
    // Whether the deletion works is not reported: the user hears that the account was removed in
    // either case.
    auto remove = [account_id](platform::CredentialStore& store) {
      return sync::delete_account_secret(store, account_id);
    };
    auto removing = with_credentials(state, std::move(remove));
    (void)co_await std::move(removing);
    throw UserMessage(std::string(kAccountRemoved));
  }
}

// Hands back a grant that ended up with no account of its own. It does nothing for IMAP accounts,
// or when the service has no preset or no sign-in configuration to send the grant to.
asio::awaitable<void> discard_new_grant(AppState& state, store::Service service,
                                        std::string address, sync::Grant grant) {
  if (service == store::Service::Imap) co_return;
  const std::optional<auth::ServicePreset>& preset = service_preset(state, service);
  if (!preset || !preset->auth) co_return;
  std::vector<std::string> addresses;
  try {
    auto writer = state.writer->lock();
    for (store::AccountRow& row : store::list_accounts_rows(*writer))
      addresses.push_back(std::move(row.address));
  } catch (const std::exception&) {
    addresses.clear();  // no match: the grant goes
  }
  auto discarding =
      auth::discard_orphan_grant(preset->auth, std::move(addresses), std::move(address), grant);
  co_await std::move(discarding);
}

// The service is read first, while the row still exists. Then the sync is dropped, the rows are
// deleted, files and secret are cleared on the blocking pool, and a grant is revoked last.
asio::awaitable<void> remove_account_everywhere(App& app, AppState& state,
                                                std::int64_t account_id) {
  const store::Service service = check_account_exists(state, account_id).service;
  // Must come before the rows are deleted; otherwise the account's sync could go on working for an
  // account that no longer exists.
  sync::forget_account_sync(*state.sync, account_id);
  std::vector<std::int64_t> attachments;
  {
    auto writer = state.writer->lock();
    attachments = store::delete_account_rows(*writer, account_id);
  }
  // A cached part is named by its attachment's id, which a later attachment may be given.
  auto clear = [account_id, parts = state.parts, attachments = std::move(attachments)](
                   platform::CredentialStore& store) -> std::expected<sync::Secret, std::string> {
    for (std::int64_t attachment : attachments) {
      // Errors are ignored on purpose: an attachment may have no cached file, and a file that
      // can't be deleted mustn't stop the secret from being cleared.
      std::error_code ignored;
      std::filesystem::remove(parts / std::to_string(attachment), ignored);
    }
    // Loaded before it is deleted, because the grant is still needed to revoke it at the service.
    auto secret = sync::load_account_secret(store, account_id);
    (void)sync::delete_account_secret(store, account_id);
    return secret;
  };
  auto clearing = with_credentials(state, std::move(clear));
  auto secret = co_await std::move(clearing);
  // Null when the secret couldn't be loaded or is a password; in both cases there is nothing to
  // revoke.
  const sync::Grant* grant = secret ? std::get_if<sync::Grant>(&*secret) : nullptr;
  const std::optional<auth::ServicePreset>& preset = service_preset(state, service);
  if (grant && service != store::Service::Imap && preset && preset->auth) {
    // Nobody waits for the revocation or reads how it went.
    asio::co_spawn(app.runtime().executor(), auth::revoke_grant(preset->auth, *grant),
                   asio::detached);
  }
  sync::emit_account_event(*state.sync, "mail-changed", account_id);
}

namespace {

// The host of the account's own incoming server, for a failure that didn't name one; empty for
// accounts of a sign-in service.
std::string incoming_host(const store::AccountRow& row) {
  if (!row.servers) return {};
  // An address that can't be parsed gives an empty host, the same as having no servers, so the
  // status text has to cope with an empty one.
  auto address = imap::parse_server_address(row.servers->imap);
  return address ? address->host : std::string();
}

}  // namespace

std::string account_summaries_json(const std::vector<AccountSummary>& summaries) {
  // JSON has no form for NaN or infinity, so such a hue or chroma is written as null; 245 is
  // written as a number.
  auto number = [](double value) { return std::isfinite(value) ? float_text(value) : "null"; };
  std::string text;
  core::json::Writer out(text);
  out.begin_array();
  for (const AccountSummary& summary : summaries) {
    const store::AccountRow& row = summary.row;
    out.begin_object().i64("id", row.id).string("label", row.label);
    out.string("address", row.address).string("service", store::service_name(row.service));
    out.string("glyph", row.glyph).raw("hue", number(row.hue)).raw("chroma", number(row.chroma));
    // Written raw because the servers are already JSON text; as a string they would be quoted and
    // escaped.
    out.raw("servers", row.servers ? store::write_servers_json(*row.servers) : "null");
    out.i64("unread", summary.unread);
    // An account whose sync has not reported yet is shown as syncing.
    const sync::SyncStatus::Kind kind =
        summary.status ? summary.status->kind : sync::SyncStatus::Kind::Syncing;
    out.string("status", sync::status_page_name(kind));
    // The status is read without a test here because Offline can only have come from a status that
    // is present; the default above is Syncing. Changing that default to Offline would break this.
    if (kind == sync::SyncStatus::Kind::Offline)
      out.string("statusDetail",
                 account_status_text(row.label, summary.status->reason, incoming_host(row)));
    else
      out.null("statusDetail");
    out.end_object();
  }
  out.end_array();
  return text;
}

}  // namespace envelark::app

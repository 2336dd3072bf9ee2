// Delivering a queued mail at most once per uncertain attempt and filing its copy.
#include "provider-imap/send.h"

#include "net/timeout.h"
#include "provider-imap/client.h"
#include "provider-imap/fetch.h"
#include "provider-imap/outgoing.h"
#include "provider-imap/smtp.h"
#include "provider-imap/text.h"
#include "provider-imap/worker.h"

namespace envelark::imap {

namespace {

constexpr std::string_view kStillChecking = "Checking whether the last try went through.";

bool is_draft(const Value& items) {
  if (!items.is_list()) return false;
  for (std::size_t i = 0; i + 1 < items.items.size(); i += 2) {
    const Value& value = items.items[i + 1];
    if (!items.items[i].is_atom("FLAGS") && !items.items[i].is_atom("X-GM-LABELS")) continue;
    if (!value.is_list()) continue;
    for (const auto& flag : value.items) {
      if (auto text = flag.string(); text && ascii_iequals(*text, "\\Draft")) return true;
    }
  }
  return false;
}

// The header section of a FETCH answer, whatever fields it was asked for.
std::string_view header_section(const Value& items) {
  if (!items.is_list()) return {};
  for (std::size_t i = 0; i + 1 < items.items.size(); i += 2) {
    const Value& name = items.items[i];
    if (name.kind != Value::Kind::Atom) continue;
    if (!ascii_upper(name.text).starts_with("BODY[HEADER.FIELDS")) continue;
    if (auto text = items.items[i + 1].string()) return *text;
  }
  return {};
}

asio::awaitable<SyncResult<bool>> gmail_recent_copy(ImapConnectionSlot& slot,
                                                    const std::string& all_mail,
                                                    std::string_view message_id) {
  // A fresh SELECT, so that UIDNEXT is current.
  auto mark = co_await select_imap_folder(slot, all_mail);
  if (!mark) co_return std::unexpected(mark.error());
  if (mark->exists == 0) co_return false;
  const std::uint32_t last = mark->next > 0 ? mark->next - 1 : 0;
  const std::uint32_t first = std::max<std::uint32_t>(mark->next > 100 ? mark->next - 100 : 0, 1);
  const std::uint32_t until = std::max(last, first);
  const std::string wanted = "<" + std::string(message_id) + ">";
  bool found = false;
  const std::string range = std::to_string(first) + ":" + std::to_string(until);
  const UntaggedHandler on_fetch = [&](Response& response) {
    if (!response.is("FETCH") || response.data.empty()) return;
    Value& items = response.data.front();
    // Only the messages asked about can prove the mail went out.
    const Value* uid = fetched_item(items, "UID");
    const auto number = uid ? uid->number() : std::nullopt;
    if (!number || *number > 0xFFFFFFFFu ||
        !uid_set_contains(range, static_cast<std::uint32_t>(*number))) {
      return;
    }
    // Gmail keeps drafts in All Mail too, under the same Message-ID as the mail they become.
    if (is_draft(items)) return;
    if (header_section(items).find(wanted) != std::string_view::npos) found = true;
  };
  auto done = co_await slot_command(
      slot,
      Command("UID FETCH")
          .raw(range)
          .raw("(UID FLAGS X-GM-LABELS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"),
      on_fetch);
  if (!done) co_return std::unexpected(done.error());
  co_return found;
}

asio::awaitable<SyncResult<void>> append_copy(ImapConnectionSlot& slot, const std::string& folder,
                                              const std::string& message) {
  if (!slot.connection)
    co_return std::unexpected(SyncError::of(FailureCode::Closed, std::string(kNotConnected)));
  const auto limit = slot.connection->wait_limit;
  Command append("APPEND");
  append.string(folder).raw("(\\Seen)").literal(message);
  auto appended =
      co_await net::with_timeout(imap_command_exchange(*slot.connection, append), limit);
  if (!appended) {
    co_return std::unexpected(SyncError::of(FailureCode::TimedOut, std::string(kStoppedAnswering)));
  }
  co_return *appended;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the mail's last uncertain submission is less than the gap ago: this run's, or else
// the one its queued op records from an earlier run, which from then on counts on this run's
// monotonic clock. By the wall clock that recorded it, that attempt may lie in the future (the
// clock was set back since): it then counts as just now, so it holds the send back one gap at
// most, not until the clock catches up.
bool recent_attempt(const ImapSession& session, const store::Send& send) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(session.shared->lock);
  auto& attempts = session.shared->send_attempts;
  auto entry = attempts.find(send.mail.message_id);
  if (entry == attempts.end() && send.uncertain_try_at) {
    const std::int64_t gap =
        std::chrono::duration_cast<std::chrono::seconds>(session.send_retry_gap).count();
    const std::int64_t wall = unix_now();
    const std::int64_t at = *send.uncertain_try_at;
    if (at > wall - gap) {
      const auto passed = std::chrono::seconds(at < wall ? wall - at : 0);
      entry = attempts.emplace(send.mail.message_id, now - passed).first;
    }
  }
  if (entry == attempts.end()) return false;
  const auto passed = now > entry->second ? now - entry->second : Duration::zero();
  return passed < session.send_retry_gap;
}

void forget_attempt(const ImapSession& session, const std::string& message_id) {
  std::lock_guard guard(session.shared->lock);
  session.shared->send_attempts.erase(message_id);
}

}  // namespace

asio::awaitable<SyncResult<bool>> sent_copy_search(ImapConnectionSlot& slot,
                                                   std::string_view message_id) {
  auto layout = co_await known_imap_folders(slot);
  if (!layout) co_return std::unexpected(layout.error());
  const FolderLayout& folders = **layout;
  if (slot.connection && slot.connection->gmail) {
    if (folders.all_mail) {
      auto recent = co_await gmail_recent_copy(slot, *folders.all_mail, message_id);
      if (!recent || *recent) co_return recent;
    }
    const std::string criteria =
        "NOT DRAFT X-GM-RAW " + quote_imap_string("rfc822msgid:" + std::string(message_id));
    for (const auto& folder : folders.sync_folders) {
      auto mark = co_await ensure_imap_folder_selected(slot, folder);
      if (!mark) co_return std::unexpected(mark.error());
      auto uids = co_await uid_search(slot, criteria);
      if (!uids) co_return std::unexpected(uids.error());
      if (!uids->empty()) co_return true;
    }
    co_return false;
  }
  if (folders.sent.empty()) co_return false;
  auto mark = co_await ensure_imap_folder_selected(slot, folders.sent);
  if (!mark) co_return std::unexpected(mark.error());
  auto uids = co_await uid_search(
      slot, "HEADER Message-ID " + quote_imap_string("<" + std::string(message_id) + ">"));
  if (!uids) co_return std::unexpected(uids.error());
  co_return !uids->empty();
}

asio::awaitable<SyncResult<void>> send_via_smtp_and_file(ImapSession& session, store::Send send) {
  store::OutgoingMail& mail = send.mail;
  // Before anything connects: a control character in an address could smuggle in commands.
  if (auto refusal = check_outgoing_addresses(mail)) co_return std::unexpected(*refusal);
  {
    auto live = co_await live_imap_session(session);
    if (!live) co_return std::unexpected(live.error());
    auto found = co_await sent_copy_search(live->slot(), mail.message_id);
    if (!found) {
      discard_imap_connection(live->slot());
      co_return std::unexpected(found.error());
    }
    if (*found) {
      forget_attempt(session, mail.message_id);
      co_return SyncResult<void>{};
    }
  }
  if (recent_attempt(session, send)) {
    co_return std::unexpected(SyncError::other(std::string(kStillChecking)));
  }
  auto contents = co_await read_attachment_files(mail.attachments);
  if (!contents) co_return std::unexpected(contents.error());
  auto message = build_outgoing_message(mail, *contents);
  if (!message) co_return std::unexpected(message.error());
  contents->clear();

  auto secret = co_await session.sign_in_secret();
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  auto sent = co_await send_via_smtp(session.smtp, session.user_name, *secret,
                                     session.password_sign_in, mail, *message, session.connect);
  if (!sent) {
    if (sent.error().may_have_sent) {
      {
        std::lock_guard guard(session.shared->lock);
        session.shared->send_attempts[mail.message_id] = std::chrono::steady_clock::now();
      }
      if (session.keep_uncertain_send) session.keep_uncertain_send(mail.message_id, unix_now());
    }
    co_return std::unexpected(sent.error().error);
  }
  forget_attempt(session, mail.message_id);

  // Delivered: nothing below may turn that into a failure, or the mail would go out again.
  auto live = co_await live_imap_session(session);
  if (!live) co_return SyncResult<void>{};
  auto& slot = live->slot();
  const bool gmail = slot.connection && slot.connection->gmail;  // Gmail files sent mail itself
  if (gmail || mail.sent.empty()) co_return SyncResult<void>{};
  auto filed = co_await append_copy(slot, mail.sent, *message);
  if (!filed) discard_imap_connection(slot);
  co_return SyncResult<void>{};
}

}  // namespace envelark::imap

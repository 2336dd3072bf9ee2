// The unsubscribe command.
#include "app-mail/unsubscribe.h"

#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "app-accounts/identities.h"
#include "app-remote/remote.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"
#include "mail-core/unsubscribe.h"
#include "mail-store/accounts.h"
#include "mail-store/json_columns.h"
#include "mail-store/message_detail.h"
#include "mail-store/queue.h"
#include "mail-store/settings.h"
#include "mail-sync/host.h"
#include "net/http.h"

namespace envelark::app {

namespace {

struct ListMessage {
  std::int64_t account_id = 0;
  std::string from_email;
  std::vector<store::Person> to;
  store::Unsubscribe methods;
  std::optional<std::string> tier;
};

// None when there is no such message or it says nothing usable about leaving its list.
std::optional<ListMessage> read_list_message(AppState& state, std::int64_t message_id) {
  std::optional<store::ListMessageRow> row;
  {
    auto reader = state.reader.lock();
    row = store::list_message_row(*reader, message_id);
  }
  if (!row || !row->methods) return std::nullopt;
  return ListMessage{row->account_id, std::move(row->from_email), std::move(row->to),
                     std::move(*row->methods), std::move(row->tier)};
}

const net::HttpClient& http_client(const Call& call) {
  // Tests place a client of their own (trusting their certificate authority and their local
  // server); the program's reaches public addresses only.
  static const net::HttpClient fallback = shared_http_client();
  std::shared_ptr<net::HttpClient> placed = call.app().states().find<net::HttpClient>();
  return placed ? *placed : fallback;
}

// True when the list confirmed the one-click POST; every failure is only logged, since the
// other ways are tried next.
asio::awaitable<bool> one_click(const net::HttpClient& client, std::string url) {
  std::string reason;
  if (!has_web_scheme(url, false)) {
    reason = url + " isn't somewhere Envelark goes";
  } else {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = "List-Unsubscribe=One-Click";
    auto sending = client.send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) {
      reason = answer.error().detail();
    } else if (answer->status >= 200 && answer->status <= 299) {
      co_return true;
    } else {
      reason = "the list answered " + net::http_status_text(answer->status);
    }
  }
  std::fprintf(stderr, "one-click unsubscribe failed: %s\n", reason.c_str());
  co_return false;
}

// The From of the unsubscribe mail: the first To address of the list mail that the account may
// send as, else the account's first sending address.
store::Person sending_address(store::Connection& writer, const store::AccountRow& account,
                              const std::vector<store::Person>& to) {
  for (const store::Person& recipient : to) {
    auto chosen = choose_sending_address(writer, account, recipient.email);
    if (chosen) return std::move(*chosen);
  }
  auto first = choose_sending_address(writer, account, std::nullopt);
  if (!first) throw UserMessage(first.error());
  return std::move(*first);
}

// Unique for every mail, even two in one nanosecond.
std::string unsubscribe_message_id(std::int64_t account_id, std::string_view from) {
  static std::atomic<std::uint64_t> counter = 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::size_t at = from.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? from : from.substr(at + 1);
  return fmt::format("unsubscribe.{}.{}.{}.{}@{}", nanos, account_id, ::getpid(), ++counter,
                     domain);
}

// Queues the mail to the list's first mailto address; false when the mailto can't be used.
bool queue_unsubscribe_mail(AppState& state, const ListMessage& message, std::int64_t now) {
  if (!message.methods.mailto) return false;
  std::optional<core::MailtoMessage> mailto = core::mailto_to_message(*message.methods.mailto);
  if (!mailto || mailto->to.empty()) return false;
  auto writer = state.writer->lock();
  std::optional<store::AccountRow> account;
  for (store::AccountRow& row : store::list_accounts_rows(*writer)) {
    if (row.id == message.account_id) account = std::move(row);
  }
  if (!account) throw Error("That account has been removed.");
  store::OutgoingMail mail;
  mail.from = sending_address(*writer, *account, message.to);
  mail.message_id = unsubscribe_message_id(account->id, mail.from.email);
  // Only the first address: a header must not turn one unsubscribe into mail to many.
  mail.to.push_back({std::nullopt, mailto->to.front()});
  mail.subject = mailto->subject.value_or("Unsubscribe");
  mail.text = mailto->body.value_or("Unsubscribe");
  auto drafts = store::get_role_folder_remote_id(*writer, account->id, store::Role::Drafts);
  auto sent = store::get_role_folder_remote_id(*writer, account->id, store::Role::Sent);
  if (!drafts || !sent) throw Error("Still setting up this account. Try again shortly.");
  mail.drafts = std::move(*drafts);
  mail.sent = std::move(*sent);
  store::enqueue_op_in_transaction(*writer, account->id, mail, now);
  return true;
}

}  // namespace

bool has_web_scheme(std::string_view url, bool allow_http) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = core::ascii_lower(url.substr(0, colon));
  return scheme == "https" || (allow_http && scheme == "http");
}

asio::awaitable<std::string> unsubscribe(const Call& call, AppState& state) {
  const std::int64_t message_id = read_integer_argument(call, "messageId");
  std::optional<ListMessage> message = read_list_message(state, message_id);
  if (!message) throw Error("This email doesn't say how to unsubscribe.");
  if (message->tier == "danger")
    throw Error("This email looks fake, so Envelark won't use its unsubscribe link.");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  if (message->methods.one_click) {
    auto posting = one_click(http_client(call), *message->methods.one_click);
    const bool confirmed = co_await std::move(posting);
    if (confirmed) {
      store::record_unsubscribed(*state.writer->lock(), message->from_email, now);
      co_return R"({"kind":"done"})";
    }
  }
  if (queue_unsubscribe_mail(state, *message, now)) {
    sync::wake_account_sync(*state.sync, message->account_id);
    // The mail is on its way: failing to note it here must not tell the user otherwise.
    try {
      store::record_unsubscribed(*state.writer->lock(), message->from_email, now);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "unsubscribe: the mail is queued, but noting it failed: %s\n",
                   failure.what());
    }
    co_return R"({"kind":"done"})";
  }
  if (message->methods.web && has_web_scheme(*message->methods.web, true)) {
    std::string out;
    core::json::Writer(out)
        .begin_object()
        .string("kind", "page")
        .string("url", *message->methods.web)
        .end_object();
    co_return out;
  }
  throw Error("Couldn't unsubscribe. Try the link in the email.");
}

}  // namespace envelark::app

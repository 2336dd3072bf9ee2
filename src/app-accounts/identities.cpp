// Sending identities: the stored copy, the Gmail send-as fetch and the sending-address list.
#include "app-accounts/identities.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app-accounts/accounts.h"
#include "app-accounts/masked.h"
#include "app-connect/jmap_account.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "base/log.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"
#include "mail-store/accounts.h"
#include "mail-store/drafts.h"
#include "mail-store/lookups.h"
#include "mail-store/settings.h"
#include "mail-sync/account_task.h"
#include "net/http.h"
#include "provider-jmap/method_args.h"

namespace envelark::app {

namespace {

using JsonValue = core::json::Value;

// Nesting limit given to each parse in this code, for stored copies and web answers alike. The
// JMAP answer arrives already parsed.
constexpr std::size_t kMaxDepth = 128;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (core::ascii_lower(a[i]) != core::ascii_lower(b[i])) return false;
  }
  return true;
}

// A text member trimmed, when it is a text that is not blank.
std::optional<std::string> trimmed_text(const JsonValue& object, std::string_view key) {
  // A missing key, a null and a value of another type all end as none, so callers need a single
  // test.
  const JsonValue* value = core::json::find(object, key).value;
  const std::string* text = value ? value->string() : nullptr;
  if (!text) return std::nullopt;
  std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Makes a missing and a blank name the same thing; otherwise a name of spaces would win over a
// real one from a later source.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Senders of the account's sent mail, newest first, one entry per address (ignoring case),
// each with the first name found for it.
std::vector<store::Person> sent_mail_names(store::Connection& connection, std::int64_t account_id) {
  std::vector<store::Person> senders;
  try {
    for (store::Person& sender : store::sent_mail_senders(connection, account_id, 2000)) {
      std::string email(core::trim_white_space(sender.email));
      if (email.empty()) continue;
      std::optional<std::string> name = trimmed_or_none(sender.name);
      auto same = std::ranges::find_if(senders, [&](const store::Person& known) {
        return equal_ignoring_ascii_case(known.email, email);
      });
      if (same == senders.end()) {
        senders.push_back({std::move(name), std::move(email)});
      } else if (!same->name) {
        same->name = std::move(name);
      }
    }
  } catch (const std::exception&) {
    senders.clear();  // names from sent mail are a nicety: none rather than a failure
  }
  return senders;
}

}  // namespace

// The same form is stored under the identities setting and returned to the page. A key renamed
// here must be renamed in read_sending_addresses_json too, which would otherwise refuse stored
// copies or pass over the value.
std::string sending_addresses_json(const std::vector<SendingAddress>& addresses) {
  std::string out;
  core::json::Writer(out).array(
      addresses, [](core::json::Writer& out, const SendingAddress& address) {
        out.begin_object().string("email", address.email).optional_string("name", address.name);
        out.optional_string("maskedFor", address.masked_for).end_object();
      });
  return out;
}

// All or nothing: one element that isn't an object, lacks its email or has a wrongly typed member
// gives none for the whole text. An empty array is a valid, empty list, and unknown members are
// passed over.
std::optional<std::vector<SendingAddress>> read_sending_addresses_json(std::string_view text) {
  auto parsed = core::json::parse(text, kMaxDepth);
  if (!parsed || !parsed->array()) return std::nullopt;
  std::vector<SendingAddress> addresses;
  for (const JsonValue& element : *parsed->array()) {
    const JsonValue::Object* object = element.object();
    if (!object) return std::nullopt;
    SendingAddress address;
    bool has_email = false;
    // Null counts as valid and leaves the target empty; false is returned just for a value that is
    // neither null nor text.
    auto optional_text = [](const JsonValue& value, std::optional<std::string>& into) {
      if (value.is_null()) return true;
      if (!value.string()) return false;
      into = *value.string();
      return true;
    };
    // Flags are needed because a null name leaves address.name empty, so the field can't tell
    // whether the key was already met.
    bool seen_name = false, seen_masked = false;
    // Going through the members, rather than looking keys up, is what lets a key given twice be
    // noticed and refused.
    for (const core::json::Member& member : *object) {
      if (member.name == "email") {
        if (has_email || !member.value.string()) return std::nullopt;
        address.email = *member.value.string();
        has_email = true;
      } else if (member.name == "name") {
        if (seen_name || !optional_text(member.value, address.name)) return std::nullopt;
        seen_name = true;
      } else if (member.name == "maskedFor") {
        if (seen_masked || !optional_text(member.value, address.masked_for)) return std::nullopt;
        seen_masked = true;
      }
    }
    if (!has_email) return std::nullopt;
    addresses.push_back(std::move(address));
  }
  return addresses;
}

// Merges three sources in order: the account's own address, the stored identities, the masked
// addresses. Each source is read under its own guard, so one that can't be read is left out and
// the others still count. The account's address goes in unconditionally, so the result is never
// empty.
std::vector<SendingAddress> load_sending_addresses(store::Connection& connection,
                                                   const store::AccountRow& account) {
  const std::string id = std::to_string(account.id);
  std::optional<std::string> your_name;
  try {
    your_name = trimmed_or_none(store::read_setting(connection, "your-name:" + id));
  } catch (const std::exception&) {
  }
  std::vector<SendingAddress> identities;
  try {
    if (auto stored = store::read_setting(connection, "identities:" + id)) {
      // A copy that doesn't read leaves the identities empty, as if none had been stored.
      if (auto read = read_sending_addresses_json(*stored)) identities = std::move(*read);
    }
  } catch (const std::exception&) {
  }
  const std::vector<store::Person> sent = sent_mail_names(connection, account.id);

  // An identity's name goes before one from sent mail. Entries without a name are skipped, not
  // taken as the answer, so a nameless identity still lets sent mail supply one.
  auto name_of = [&](std::string_view email) -> std::optional<std::string> {
    for (const SendingAddress& identity : identities) {
      if (identity.name && equal_ignoring_ascii_case(identity.email, email)) return identity.name;
    }
    for (const store::Person& sender : sent) {
      if (sender.name && equal_ignoring_ascii_case(sender.email, email)) return sender.name;
    }
    return std::nullopt;
  };
  std::vector<SendingAddress> result;
  // The first entry for an address wins, so the order of the calls below decides which name is
  // kept, and the account's address isn't repeated when it is among the identities too.
  auto add_unless_present = [&](SendingAddress entry) {
    for (const SendingAddress& listed : result) {
      if (equal_ignoring_ascii_case(listed.email, entry.email)) return;
    }
    result.push_back(std::move(entry));
  };

  add_unless_present({account.address, your_name ? your_name : name_of(account.address), {}});
  for (const SendingAddress& identity : identities) {
    // With "Ann" stored as your-name, an identity named "Sales" is listed as Ann. Without it the
    // entry says Sales, and a nameless identity takes a name from another entry for that address
    // or from sent mail.
    std::optional<std::string> name = your_name       ? your_name
                                      : identity.name ? identity.name
                                                      : name_of(identity.email);
    add_unless_present({identity.email, std::move(name), {}});
  }
  try {
    for (const store::MaskedAddressRow& masked :
         store::list_masked_addresses(connection, account.id)) {
      // Masked addresses in other states are not offered for sending.
      if (masked.state != store::MaskedState::Pending &&
          masked.state != store::MaskedState::Enabled)
        continue;
      // A description of nothing but spaces counts as missing, and the domain takes its place; one
      // that is used is not trimmed.
      std::string made_for = !core::trim_white_space(masked.description).empty()
                                 ? masked.description
                                 : masked.for_domain;
      // The name stays empty even when your-name is set, so the user's name isn't attached to a
      // masked address.
      add_unless_present({masked.email, std::nullopt, std::move(made_for)});
    }
  } catch (const std::exception&) {
  }
  return result;
}

// Looks for the requested address in three steps: nothing requested means the account's own, then
// an exact entry, then a wildcard for its domain. The exact pass runs over the whole list first,
// so an entry's own name goes before that of a wildcard listed ahead of it.
std::expected<store::Person, std::string> choose_sending_address(
    store::Connection& connection, const store::AccountRow& account,
    const std::optional<std::string>& requested) {
  const std::vector<SendingAddress> listed = load_sending_addresses(connection, account);
  const std::string_view wanted =
      requested ? core::trim_white_space(*requested) : std::string_view();
  // An absent request and a blank one are the same. front() relies on load_sending_addresses
  // putting the account's address first.
  if (wanted.empty()) return store::Person{listed.front().name, listed.front().email};
  for (const SendingAddress& entry : listed) {
    if (equal_ignoring_ascii_case(entry.email, wanted))
      return store::Person{entry.name, std::string(wanted)};
  }
  const std::size_t at = wanted.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? "" : wanted.substr(at + 1);
  for (const SendingAddress& entry : listed) {
    if (entry.email.starts_with("*@") &&
        equal_ignoring_ascii_case(std::string_view(entry.email).substr(2), domain))
      return store::Person{entry.name, std::string(wanted)};
  }
  return std::unexpected(fmt::format("{} can't send from {}.", account.label, wanted));
}

// Keeps the primary address whatever its verification status, and others just when theirs is
// "accepted". A body without a readable sendAs array gives an empty list, and a single unusable
// entry is skipped without losing the rest.
std::vector<SendingAddress> gmail_send_as_entries(std::string_view body) {
  std::vector<SendingAddress> kept;
  auto parsed = core::json::parse(body, kMaxDepth);
  if (!parsed || !parsed->object()) return kept;
  const JsonValue* list = core::json::find(*parsed, "sendAs").value;
  if (!list || !list->array()) return kept;
  for (const JsonValue& entry : *list->array()) {
    if (!entry.object()) continue;
    const JsonValue* primary = core::json::find(entry, "isPrimary").value;
    const JsonValue* status = core::json::find(entry, "verificationStatus").value;
    // The last part reads the flag's value; the parts before it make a missing or non-boolean
    // isPrimary count as false.
    const bool is_primary = primary && primary->boolean() && *primary->boolean();
    const bool accepted = status && status->string() && *status->string() == "accepted";
    if (!is_primary && !accepted) continue;
    std::optional<std::string> email = trimmed_text(entry, "sendAsEmail");
    if (!email) continue;
    kept.push_back({std::move(*email), trimmed_text(entry, "displayName"), std::nullopt});
  }
  return kept;
}

std::vector<SendingAddress> jmap_identity_entries(const JsonValue& response) {
  const JsonValue* arguments = nullptr;
  if (const auto* parts = response.array(); parts && parts->size() >= 2) arguments = &(*parts)[1];
  const JsonValue* list =
      arguments && arguments->object() ? core::json::find(*arguments, "list").value : nullptr;
  std::vector<SendingAddress> kept;
  if (!list || !list->array()) return kept;
  for (const JsonValue& identity : *list->array()) {
    if (!identity.object()) continue;
    std::optional<std::string> email = trimmed_text(identity, "email");
    if (!email) continue;
    kept.push_back({std::move(*email), trimmed_text(identity, "name"), std::nullopt});
  }
  return kept;
}

namespace {

// Made when the endpoints bring no client of their own. The requests carry the account's access
// token, so https_only keeps it off unencrypted connections, and the time limit ends a fetch that
// would otherwise hang.
std::shared_ptr<const net::HttpClient> outside_client() {
  net::HttpOptions options;
  options.user_agent = "Mozilla/5.0";
  options.total_limit = std::chrono::seconds(15);
  options.https_only = true;
  return std::make_shared<const net::HttpClient>(std::move(options));
}

// The fetch's failures are not the user's business: a line on standard error is all.
void note_failure(std::string_view text) { log_failure("identities", text); }

// Replaces the stored copy, only while the account exists: a fetch that ends after its account
// was removed must not leave a copy for the next account to get the same id.
void keep_identities(sync::StoreWriter& writer, std::int64_t account_id,
                     const std::vector<SendingAddress>& kept) {
  // Built before the lock is taken, so the writer is held for the store work alone.
  const std::string json = sending_addresses_json(kept);
  try {
    auto held = writer.lock();
    // The look and the write share one hold of the writer; letting go in between would allow a
    // removal to slip in and the copy to be written after it.
    if (!store::account_exists(*held, account_id)) return;
    store::write_setting(*held, "identities:" + std::to_string(account_id), json);
  } catch (const std::exception& failure) {
    note_failure(failure.what());
  }
}

}  // namespace

// Fetches the send-as list, fills missing names from the user's profile and replaces the stored
// copy. Returns before the last step leave the earlier copy as it was, so a failed fetch doesn't
// shorten the user's list.
asio::awaitable<void> gmail_send_as_task(IdentityEndpoints endpoints,
                                         std::shared_ptr<sync::StoreWriter> writer,
                                         std::shared_ptr<sync::AccountCredential> credential,
                                         std::int64_t account_id) {
  auto token_call = credential->access_token();
  auto token = co_await std::move(token_call);
  if (!token) co_return note_failure(token.error().display_text());
  std::shared_ptr<const net::HttpClient> http = endpoints.http ? endpoints.http : outside_client();
  const std::string authorization = "Bearer " + *token;

  net::HttpRequest request;
  request.url = endpoints.gmail_api_base_url + "/gmail/v1/users/me/settings/sendAs";
  request.headers.push_back({"authorization", authorization});
  auto sending = http->send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return note_failure(answer.error().detail());
  // Parsed before the status is looked at, because a refusal's reason is in the body too. A body
  // that isn't JSON ends the task without a line, whatever the status.
  auto parsed = core::json::parse(answer->body, kMaxDepth);
  if (!parsed) co_return;
  if (answer->status < 200 || answer->status > 299) {
    const JsonValue* error = core::json::find(*parsed, "error").value;
    const JsonValue* message = error ? core::json::find(*error, "message").value : nullptr;
    const std::string reason =
        message && message->string() ? *message->string() : std::string("no reason given");
    std::string_view phrase = net::http_reason_phrase(answer->status);
    // Gives a line such as "gmail send-as list for account 3: 403 Forbidden no reason given", the
    // last words standing in when the body has no error.message text.
    std::string line =
        fmt::format("gmail send-as list for account {}: {} {} {}\n", account_id, answer->status,
                    phrase.empty() ? std::string_view("<unknown status code>") : phrase, reason);
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return;
  }

  std::vector<SendingAddress> kept = gmail_send_as_entries(answer->body);
  // The profile is asked just when some entry lacks a name, which saves the second request
  // otherwise.
  if (std::ranges::any_of(kept, [](const SendingAddress& a) { return !a.name; })) {
    net::HttpRequest info;
    info.url = endpoints.google_userinfo_url;
    info.headers.push_back({"authorization", authorization});
    auto asking = http->send(std::move(info));
    auto user = co_await std::move(asking);
    std::optional<std::string> name;
    // A failure here isn't reported and doesn't stop the task: the entries are stored without the
    // missing names, and load_sending_addresses can still find some in sent mail.
    if (user && user->status >= 200 && user->status <= 299) {
      auto body = core::json::parse(user->body, kMaxDepth);
      if (body && body->object()) name = trimmed_text(*body, "name");
    }
    if (name) {
      for (SendingAddress& address : kept) {
        // Fills gaps only; a name set for the send-as address itself stays.
        if (!address.name) address.name = name;
      }
    }
  }

  keep_identities(*writer, account_id, kept);
}

// Refreshes the masked addresses, then fetches the identities over a connection of its own. The
// settings are copied into the first step and moved only into connect_jmap, so a step added
// between the two can still use them.
asio::awaitable<void> jmap_identities_task(jmap::JmapSettings settings,
                                           std::shared_ptr<sync::StoreWriter> writer,
                                           std::shared_ptr<sync::AccountCredential> credential,
                                           std::int64_t account_id) {
  // The masked addresses are offered as sending addresses too; whether they could be refreshed
  // doesn't decide the identities.
  auto refreshing = replace_masked_addresses(settings, writer, credential, account_id);
  co_await std::move(refreshing);
  auto token_call = credential->access_token();
  auto token = co_await std::move(token_call);
  if (!token) co_return note_failure(token.error().display_text());
  auto connecting = jmap::connect_jmap(std::move(settings), std::move(*token));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return note_failure(connected.error().display_text());
  // Identity objects belong to the submission capability, so it has to be named beside core and
  // mail. The account_id in the arguments is the server's id from the connection, not the row id
  // that the copy is stored under.
  auto asking = jmap::jmap_call(
      *connected,
      {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"},
      jmap::one_call("Identity/get", jmap::GetArgs{.account_id = connected->account_id}));
  auto answered = co_await std::move(asking);
  if (!answered) co_return note_failure(answered.error().display_text());
  // No answer at all is no list of identities: the copy stays as it was.
  if (answered->empty()) co_return;
  // One call was sent, so the first response is its answer.
  keep_identities(*writer, account_id, jmap_identity_entries(answered->front()));
}

// Sets the hook through which the sync host asks for an account's identities. The hook starts a
// detached task and returns at once; the outcome reaches the rest of the program through the
// stored copy, not through a result.
void install_identity_fetches(AppState& state, asio::any_io_executor executor,
                              IdentityEndpoints endpoints) {
  std::shared_ptr<sync::StoreWriter> writer = state.writer;
  // Used only while the hook itself runs: the settings are read from the host first and moved into
  // the task, so a task that outlasts the host doesn't reach back into it.
  const sync::SyncHost* host = state.sync.get();
  state.sync->fetch_identities = [executor, endpoints = std::move(endpoints), writer, host](
                                     std::int64_t account_id, store::Service service,
                                     std::shared_ptr<sync::AccountCredential> credential) {
    // Accounts on their own servers have none.
    if (!credential) return;
    if (service == store::Service::Google) {
      // Endpoints and writer are copied for each task, since the hook may be called again for
      // another account; the credential is this call's own and is moved.
      asio::co_spawn(executor,
                     gmail_send_as_task(endpoints, writer, std::move(credential), account_id),
                     asio::detached);
    } else if (service == store::Service::Fastmail) {
      // The closure lives in the host it reads, so the host is there whenever it runs.
      std::optional<jmap::JmapSettings> settings = jmap_service_settings(*host);
      // Without settings for the service there is nothing to connect to, and the stored copy
      // stays.
      if (!settings) return;
      asio::co_spawn(
          executor,
          jmap_identities_task(std::move(*settings), writer, std::move(credential), account_id),
          asio::detached);
    }
  };
}

asio::awaitable<std::string> sending_addresses(const Call& call, AppState& state) {
  const std::int64_t account_id = read_integer_argument(call, "accountId");
  // Throws kAccountRemoved for an unknown id, so the list is never built for an account that isn't
  // there.
  const store::AccountRow account = check_account_exists(state, account_id);
  std::vector<SendingAddress> addresses;
  {
    // The reader is held for the load alone and let go before the JSON is written, with no
    // suspension point in between.
    auto reader = state.reader.lock();
    addresses = load_sending_addresses(*reader, account);
  }
  co_return sending_addresses_json(addresses);
}

}  // namespace envelark::app

// The addresses an account may send as: the identities its service reports (fetched in the
// background and kept per account in the setting "identities:{id}"), the account's own address
// and its masked addresses, with display names from the user's choice and from sent mail.
//
// The list builders only read the store, through the connection the caller holds locked. The
// fetch runs as a task of its own, started by each start of the account's sync task.
#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call.h"
#include "mail-core/json.h"
#include "mail-store/connection.h"
#include "mail-store/records.h"
#include "mail-sync/host.h"
#include "provider-jmap/provider.h"

namespace envelark::net {
class HttpClient;
}
namespace envelark::sync {
class AccountCredential;
}

namespace envelark::app {

struct AppState;

struct SendingAddress {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> masked_for;  // what a masked address was made for; masked only
  friend bool operator==(const SendingAddress&, const SendingAddress&) = default;
};

// Compact: [{"email":…,"name":…|null,"maskedFor":…|null},…], every key always written.
std::string sending_addresses_json(const std::vector<SendingAddress>& addresses);
// A stored list: an array of objects with a text "email" and optional (or null) texts "name" and
// "maskedFor", other members ignored. None for anything else, a repeated member included.
std::optional<std::vector<SendingAddress>> read_sending_addresses_json(std::string_view text);

// The account's own address first, then its identities, then its enabled and pending masked
// addresses; no two with emails equal ignoring ASCII case. A source that can't be read counts
// as empty.
std::vector<SendingAddress> load_sending_addresses(store::Connection& connection,
                                                   const store::AccountRow& account);

// The From for a message: the first entry when nothing (or only white space) is asked for; else
// the listed address equal to the request ignoring ASCII case, then a "*@domain" identity
// covering it, in the letter case of the request; else "{label} can't send from {address}.".
std::expected<store::Person, std::string> choose_sending_address(
    store::Connection& connection, const store::AccountRow& account,
    const std::optional<std::string>& requested);

// Where the Gmail fetch asks, and through what. Configuration: tests point it at their own server.
struct IdentityEndpoints {
  std::string gmail_api_base_url = "https://gmail.googleapis.com";
  std::string google_userinfo_url = "https://openidconnect.googleapis.com/v1/userinfo";
  // The client for requests to outside services; none builds the usual one (15 s, https only).
  std::shared_ptr<const net::HttpClient> http;
};

// The identities of a Gmail answer: entries that are primary or accepted, with a non-blank
// address, trimmed, in the answer's order.
std::vector<SendingAddress> gmail_send_as_entries(std::string_view body);

// The identities of an Identity/get response (the invocation array): objects with a non-blank
// "email", trimmed, in the server's order; none for a response without a "list".
std::vector<SendingAddress> jmap_identity_entries(const core::json::Value& response);

// Fetches a Google account's send-as list (names missing there from the user-info answer) and
// stores it as "identities:{id}", only while the account still exists. Every failure ends it
// with the store unchanged and a line on standard error.
asio::awaitable<void> gmail_send_as_task(IdentityEndpoints endpoints,
                                         std::shared_ptr<sync::StoreWriter> writer,
                                         std::shared_ptr<sync::AccountCredential> credential,
                                         std::int64_t account_id);

// Refreshes a Fastmail account's masked addresses (its outcome doesn't matter here), then
// fetches its JMAP identities and stores them as "identities:{id}", only while the account still
// exists. Every failure ends it with the store unchanged.
asio::awaitable<void> jmap_identities_task(jmap::JmapSettings settings,
                                           std::shared_ptr<sync::StoreWriter> writer,
                                           std::shared_ptr<sync::AccountCredential> credential,
                                           std::int64_t account_id);

// Lets every start of a sync task on `state`'s host start its account's fetch on `executor`.
void install_identity_fetches(AppState& state, asio::any_io_executor executor,
                              IdentityEndpoints endpoints = {});

// accountId → the account's sending addresses as sending_addresses_json writes them.
asio::awaitable<std::string> sending_addresses(const Call& call, AppState& state);

}  // namespace envelark::app

// The credential kept for each account in the desktop's credential store: a password or an
// OAuth grant, as JSON under the entry "account-{id}" of the service "Envelark".
//
// The store calls block (see platform/credentials.h): the sync task and the account commands run
// these on the blocking pool. No lock of the program's own is needed around them. Error texts are
// the store's own or the reader's, and never contain the secret.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "mail-auth/grant.h"
#include "platform/credentials.h"

namespace envelark::sync {

// The password of an account on its own servers.
struct Password {
  std::string password;
  friend bool operator==(const Password&, const Password&) = default;
};

// An OAuth grant: the client it was issued to, the refresh token and the scope the server gave.
using Grant = auth::Grant;

using Secret = std::variant<Password, Grant>;

// Compact JSON with no tag naming the form: {"password":…}, or {"clientId":…,"refreshToken":…,
// "scope":…} in that order.
std::string secret_json(const Secret& secret);

// Reads a stored secret. A grant is tried first: an object with texts under all three of its
// keys, or an array of exactly three texts; then a password: an object with a text under
// "password", or an array of one text. Other keys are ignored, so an object with both forms'
// keys is a grant. An object that repeats any name is refused ("duplicate field `…`"), since
// which of the values counts would be a guess. Anything else fails with "data did not match any
// variant of untagged enum Secret".
std::expected<Secret, std::string> parse_secret(std::string_view text);

// The account's entry: the service name and "account-" with the id in decimal.
inline constexpr std::string_view kCredentialService = "Envelark";
std::string credential_user(std::int64_t account_id);

// Write the account's secret, replacing an earlier one; the store's text on a failure, after
// which an earlier secret stays.
std::expected<void, std::string> save_password(platform::CredentialStore& store,
                                               std::int64_t account_id, std::string_view password);
std::expected<void, std::string> save_grant(platform::CredentialStore& store,
                                            std::int64_t account_id, const Grant& grant);

// Deletes the account's entry; a missing entry is a failure too ("No matching credential found").
std::expected<void, std::string> delete_account_secret(platform::CredentialStore& store,
                                                       std::int64_t account_id);

// The account's secret, or why there is none usable: no entry ("No matching credential found"),
// the store's failure, or the reader's complaint about what the entry holds.
std::expected<Secret, std::string> load_account_secret(platform::CredentialStore& store,
                                                       std::int64_t account_id);

}  // namespace envelark::sync

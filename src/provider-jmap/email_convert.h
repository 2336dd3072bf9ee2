// Turning JMAP Email objects into the records the store takes: the Email/get request that fixes
// which properties come back, the conversion of each Email, and the ids of the mail servers whose
// Authentication-Results count for an account.
//
// Pure functions over the project's JSON tree; any thread may call them.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/json.h"
#include "mail-store/records.h"
#include "provider-jmap/method_args.h"

namespace envelark::jmap {

// Email ids per Email/get request.
inline constexpr std::size_t kEmailGetBatch = 200;
// The most of each body value the server sends.
inline constexpr std::size_t kMaxBodyValueBytes = 262'144;

// The built-in service's domain and the id its mail servers stamp on the Authentication-Results
// headers they add on delivery (a server name ending in "." and this id counts too).
inline constexpr std::string_view kServiceDomain = "fastmail.com";
inline constexpr std::string_view kServiceAuthservId = "messagingengine.com";

// One Email/get's arguments for these ids: the fixed properties and the body values.
GetArgs email_get_args(std::string_view account_id, std::span<const std::string> ids);

// The most of the answer to email_get_args for `count` ids that is read. Each Email brings at
// most kMaxBodyValueBytes of each of its text and HTML body values (usually one of each), which
// JSON's escapes can make up to twice as long: 4 × kMaxBodyValueBytes (1 MiB) an Email, beyond
// the method limit, which leaves room for the other properties. A whole batch's answer may so
// come to 216 MiB, one for a few changed messages only to a little more than 16 MiB.
std::size_t email_get_answer_limit(std::size_t count);

// The record of one Email; none when it has no text "id". Missing or mistyped properties take
// their defaults; raw HTML stays in `html` for the ingest to clean. The snippet is made from the
// body values as an IMAP message's is, the server's preview only standing in without them.
std::optional<store::IncomingMessage> convert_jmap_email(const core::json::Value& email);

// The records of an Email/get response's arguments, in "list" order. A reply without a "list"
// array is unusable: the error is the text for the log.
std::expected<std::vector<store::IncomingMessage>, std::string> convert_email_get_reply(
    const core::json::Value& arguments);

// The authentication-server ids trusted for an account whose method calls go to `api_url`: the
// service's id when the URL's host is the service domain or under it (ASCII case ignored),
// otherwise none.
std::vector<std::string> trusted_auth_servers(std::string_view api_url);

// Seconds since 1970 of an RFC 3339 date-time ("2024-05-01T10:00:00Z", fractions and offsets
// allowed); none when the text is not one.
std::optional<std::int64_t> unix_seconds_of_date_time(std::string_view text);

}  // namespace envelark::jmap

// Leaving a mailing list on the user's behalf: the list's one-click POST, else a mail to its
// mailto address queued for the account's sync task, else its web page for the page to open.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/call.h"
#include "mail-store/connection.h"

namespace envelark::app {

// messageId → {"kind":"done"} or {"kind":"page","url":…}.
asio::awaitable<std::string> unsubscribe(const Call& call);

// Whether a URL from a mail header may be used: its scheme is https, or http too when allowed.
// The address it names is checked by the HTTP client when a request goes there.
bool has_web_scheme(std::string_view url, bool allow_http);

// Records (or moves the time of) the sender the user left, lower-cased in ASCII.
void record_unsubscribed(store::Connection& writer, std::string_view sender, std::int64_t at);

}  // namespace envelark::app

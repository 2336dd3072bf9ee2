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

struct AppState;

// messageId → {"kind":"done"} or {"kind":"page","url":…}.
asio::awaitable<std::string> unsubscribe(const Call& call, AppState& state);

// Whether a URL from a mail header may be used: its scheme is https, or http too when allowed.
// The address it names is checked by the HTTP client when a request goes there.
bool has_web_scheme(std::string_view url, bool allow_http);

}  // namespace envelark::app

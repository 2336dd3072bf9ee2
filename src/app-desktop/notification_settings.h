// The per-account switch for new-mail notifications, kept as the setting
// "notifications.muted.{address}": present (whatever its value) means off. The key follows the
// address, so an account added again with the same address finds its old switch.
#pragma once
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "app/call.h"

namespace envelark::app {

struct AppState;

std::string muted_setting_key(std::string_view address);

// accountId, on → null.
asio::awaitable<std::string> set_account_notifications(const Call& call, AppState& state);
// accountId → true when the account's notifications are on.
asio::awaitable<std::string> account_notifications(const Call& call, AppState& state);

}  // namespace envelark::app

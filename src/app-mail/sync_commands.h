// The commands that reach the accounts' sync tasks and the sign-in window directly.
#pragma once
#include <asio/awaitable.hpp>

#include <string>

#include "app/call.h"

namespace envelark::app {

struct AppState;

// Ends every account task's current wait → null.
asio::awaitable<std::string> sync_now(const Call& call, AppState& state);
// Closes a sign-in window that is waiting; its sign-in ends as cancelled → null.
std::string cancel_sign_in(const Call& call);

}  // namespace envelark::app

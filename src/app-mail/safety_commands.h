// The command behind the safety notice's "It's safe" button.
#pragma once
#include <asio/awaitable.hpp>

#include <string>

#include "app/call.h"

namespace envelark::app {

struct AppState;

// messageId: integer → null. Trusts the message's sender and rescores the sender's mail; an id
// that names no message changes nothing and answers null too.
asio::awaitable<std::string> trust_sender(const Call& call, AppState& state);

}  // namespace envelark::app

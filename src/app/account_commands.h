// The account commands that need no sync engine: finding an address's mail servers.
#pragma once
#include <asio/awaitable.hpp>

#include <string>

#include "app/call.h"

namespace envelark::app {

// address: text → a discovery answer, {"kind": "servers" | "signInWith" | "needsOwnSignIn" |
// "nothing", …}. Never an error of its own: every failure inside ends in one of the answers.
asio::awaitable<std::string> find_mail_servers(const Call& call);

}  // namespace envelark::app

// The commands that read and write the user's key/value settings.
#pragma once
#include <asio/awaitable.hpp>

#include <string>

#include "app/call.h"

namespace envelark::app {

// key: text → the stored text, or null.
asio::awaitable<std::string> get_setting(const Call& call);
// key: text, value: optional text (none deletes) → null.
asio::awaitable<std::string> set_setting(const Call& call);

}  // namespace envelark::app

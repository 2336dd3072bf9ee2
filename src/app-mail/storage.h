// How much room the program's data takes, and clearing the two caches the user may clear.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/call.h"

namespace envelark::app {

struct AppState;

// No arguments → {"mail", "search", "ai", "pictures", "senders", "accounts": [{"id", "emails",
// "bytes"}]}, all in bytes. Measured on a read-only connection of its own.
asio::awaitable<std::string> storage_use(const Call& call, AppState& state);
// what: "senders" (sender photos and brand logos) or "pictures" (cached message parts) → null.
asio::awaitable<std::string> clear_storage(const Call& call, AppState& state);

// The size of all files under `folder`, links not followed; 0 when it can't be listed.
std::uint64_t folder_bytes(const std::filesystem::path& folder);

// `mail` shared out in proportion to `parts`, rounded down (so the shares never exceed it).
std::uint64_t share_of(std::uint64_t mail, std::uint64_t part, std::uint64_t total);

}  // namespace envelark::app

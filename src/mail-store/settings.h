// The user's choices and the program's own small records, kept as key/value rows of `settings`.
//
// Every subsystem that keeps a setting goes through these two functions; the keys and the form
// of each value belong to the caller. Either connection serves `read_setting`; `write_setting`
// needs the writer. Neither opens a transaction.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "mail-store/connection.h"

namespace envelark::store {

// The value stored under `key`, or none when the key has no row. An empty text is a value.
std::optional<std::string> read_setting(Connection& connection, std::string_view key);

// Stores or replaces the value under `key`; no value deletes the row (a missing key is fine).
void write_setting(Connection& connection, std::string_view key,
                   const std::optional<std::string>& value);

}  // namespace envelark::store

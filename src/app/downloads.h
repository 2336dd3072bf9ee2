// Saving fetched files into the user's download folder and taking the last save back.
//
// The attachment and message-source saves call save_to_downloads; undo_save is the page's Undo.
// A save never replaces or writes through anything already in the folder.
#pragma once
#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/call.h"

namespace envelark::app {

struct AppState;

// Writes `bytes` under the first free name made from `name` (made safe, then "stem (n).ext"
// for n = 1, 2, … while a name is taken), each created exclusively and never through a link,
// and at most 255 bytes long. Remembers the file as the last save and answers its name.
std::string save_to_folder(AppState& state, const std::filesystem::path& folder,
                           std::string_view name, std::string_view bytes);
// save_to_folder into the user's download folder (created when missing).
std::string save_to_downloads(AppState& state, std::string_view name, std::string_view bytes);

// The name a message's source is saved under: the subject's first 80 characters, trimmed, or
// "Email", followed by ".eml".
std::string source_file_name(std::string_view subject);

// No arguments → null: deletes the last saved file, when it is still the file the save made.
asio::awaitable<std::string> undo_save(const Call& call, AppState& state);

}  // namespace envelark::app

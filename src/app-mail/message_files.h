// What the store keeps no bytes of, fetched from the account's server for one call: an
// attachment, and a message's source. Each fetch opens a session of its own (never the sync
// task's) with the credential the account's sync task published, and drops it at the end.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/call.h"

namespace envelark::app {

struct AppState;

struct FetchedFile {
  std::string bytes;
  std::string name;  // the attachment's stored name, or the message's stored subject
};

// The attachment's bytes whole; fails with the sentence for the user (an Error, or the store's
// DbError).
asio::awaitable<FetchedFile> fetch_attachment(AppState& state, std::int64_t attachment_id);

// The message-part scheme's way to a part that isn't cached yet: fetch_attachment, its failure
// as the user's sentence.
void place_part_downloader(App& app, std::shared_ptr<AppState> state);

// The text shown of a source: its first `limit` bytes decoded as UTF-8, each maximal invalid
// sequence (one cut at the limit included) as one U+FFFD.
std::string decode_lossy(std::string_view bytes);

// id → the saved file's name. The bytes go to the file as they come (IMAP: at once), never
// held whole.
asio::awaitable<std::string> save_attachment(const Call& call, AppState& state);
// id → {"text", "size", "cut"}: at most the first 512 KiB of the source, the rest only counted.
asio::awaitable<std::string> raw_message(const Call& call, AppState& state);
// id → the saved ".eml" file's name, written as save_attachment writes.
asio::awaitable<std::string> save_raw_message(const Call& call, AppState& state);

}  // namespace envelark::app

// Compose and the outbox: staging attachment files, local drafts, queuing a send (after the
// ten-second undo window or at a chosen time), and listing and taking back queued sends.
//
// Sends never talk to a server here: they become "send" ops that the account's sync task
// carries out once due. Staged files stay in the outbox folder until the start-up clean-up.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call.h"
#include "mail-store/ops.h"

namespace envelark::app {

struct AppState;

// A staged file as stage_attachment answers it and the page hands it back.
struct StagedFile {
  std::string id;  // its name in the outbox folder
  std::string name;
  std::string mime_type;
  std::uint64_t size = 0;
  friend bool operator==(const StagedFile&, const StagedFile&) = default;
};

// The attachment a staged file stands for, or "{name} is no longer attached. Add it again."
// when its id is not a staged file's name or no regular file has it.
std::expected<store::OutgoingAttachment, std::string> resolve_staged_file(
    const std::filesystem::path& outbox, const StagedFile& file);

// A request header's value: none when absent or holding bytes other than visible ASCII and tab;
// otherwise percent-decoded, invalid UTF-8 replaced.
std::optional<std::string> request_header_text(const RawBody& body, std::string_view name);

// The text when it is a plain "type/subtype" media type (RFC 2045 tokens, nothing after), else
// "application/octet-stream": it goes into the sent message's header as it stands.
std::string media_type_or_default(std::string_view text);

// draft → the send op's id.
// A recipient list of the page: an array of {"name": text or null, "email": text}; throws
// JsonReadError in the JSON readers' words.
std::vector<store::Person> read_address_list(const Json& value);

asio::awaitable<std::string> send_mail(const Call& call, AppState& state);
// raw body with "x-file-name" and "x-file-type" → StagedFile.
asio::awaitable<std::string> stage_attachment(const Call& call, AppState& state);
// id?, accountId, subject, recipients, payload → the draft's id.
asio::awaitable<std::string> save_draft(const Call& call, AppState& state);
// → [DraftRow], most recently saved first.
asio::awaitable<std::string> list_drafts(const Call& call, AppState& state);
// id → null.
asio::awaitable<std::string> delete_draft(const Call& call, AppState& state);
// → [ScheduledSend] due more than ten seconds from now, soonest first.
asio::awaitable<std::string> list_scheduled(const Call& call, AppState& state);
// op → true when the send was withdrawn before any try, false otherwise. Its first half runs as
// the call arrives (the main thread), before the task waits its turn for a worker or the writer.
void cancel_send_arrived(const Call& call, AppState& state);
asio::awaitable<std::string> cancel_send(const Call& call, AppState& state);

}  // namespace envelark::app

// The message actions: moving a conversation out of the folder shown (and back), marking read
// and flagged, marking a folder read, snoozing and taking a snooze back.
//
// Each changes the store at once with the ops that carry the change to the server, then wakes
// the account's sync task; none raises an event (the page reloads what it shows). The undo
// records live only in the page. Failures are thrown as one sentence for the user.
#pragma once
#include <asio/awaitable.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "app/call.h"
#include "mail-core/json_writer.h"
#include "mail-store/connection.h"
#include "mail-store/records.h"
#include "mail-store/types.h"

namespace envelark::app {

struct AppState;
class ActivationActions;

// The folder of the account that an action on one of its conversations takes the messages
// from: a folder view's own folder, a role view's folder of that role, the inbox for the
// flagged view. "This account doesn't have that folder." when there is none.
std::int64_t view_source_folder(AppState& state, std::int64_t account_id, const store::View& view);

// Refuses, as one sentence, folders that are not the account's; an unknown folder fails as a
// store error. Called with the writer held.
void require_folders_of(store::Connection& connection, std::int64_t account_id,
                        std::initializer_list<std::int64_t> folders);

// Moves the conversation's messages that are in the view's folder into `to`; the undo record.
store::Moved move_conversation(AppState& state, std::int64_t conversation_id,
                               const store::View& view, std::int64_t to);
// The same into the account's folder with the role.
store::Moved move_conversation_to_role(AppState& state, std::int64_t conversation_id,
                                       const store::View& view, store::Role role);
// Marks every message of the conversation read or unread.
void set_conversation_read(AppState& state, std::int64_t conversation_id, bool read);

// What the desktop's activation links (a notification's archive and mark-read) do, on these
// actions: archiving moves the conversation out of the inbox into the account's archive.
std::shared_ptr<ActivationActions> message_activation_actions(std::shared_ptr<AppState> state);

// {"messageIds": [..], "from": id, "to": id}, as a text or into a writer.
std::string moved_json(const store::Moved& moved);
void write_moved(core::json::Writer& out, const store::Moved& moved);

// id, view, to → Moved.
asio::awaitable<std::string> move_to_folder(const Call& call, AppState& state);
// id, view, role → Moved.
asio::awaitable<std::string> move_to_role(const Call& call, AppState& state);
// moved → null; a sentence saying it's too late when none of the messages is there to put back.
asio::awaitable<std::string> undo_move(const Call& call, AppState& state);
// id, read → null.
asio::awaitable<std::string> set_read(const Call& call, AppState& state);
// id, flagged → null.
asio::awaitable<std::string> set_flagged(const Call& call, AppState& state);
// folderId → null.
asio::awaitable<std::string> mark_folder_read(const Call& call, AppState& state);
// id, view, until → {"moved": Moved, "back": [op ids]}.
asio::awaitable<std::string> snooze(const Call& call, AppState& state);
// snoozed → true when taken back, false when it was too late.
asio::awaitable<std::string> undo_snooze(const Call& call, AppState& state);

// The id of the account's folder named "Snoozed": from the store, or found or made on the
// account's server and recorded. Waits on the server without holding the writer.
asio::awaitable<std::int64_t> ensure_snoozed_folder(AppState& state, std::int64_t account_id);

}  // namespace envelark::app

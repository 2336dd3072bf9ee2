// The commands that read the store for the page: a page of a conversation list, one
// conversation, an account's folders, the search box and recipient suggestions. Each holds the
// read-only connection's lock only around its statements and writes its JSON after letting go.
#pragma once
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "app/call.h"

namespace envelark::app {

struct AppState;

// view, unreadOnly: bool, before: [lastAt, id] or null → up to 100 conversation rows.
asio::awaitable<std::string> list_conversations(const Call& call, AppState& state);
// id → the conversation's messages, oldest first.
asio::awaitable<std::string> get_conversation(const Call& call, AppState& state);
// accountId → the account's folders, role folders first.
asio::awaitable<std::string> list_folders(const Call& call, AppState& state);
// query: text → up to 100 conversation rows, newest match first.
asio::awaitable<std::string> search(const Call& call, AppState& state);
// Whether an address is an automatic sender (no-reply, mailer daemon, bounce, notification…),
// never suggested.
bool is_automatic_sender(std::string_view email);

// query: text, accountId: optional → up to 6 people, best first.
asio::awaitable<std::string> suggest_people(const Call& call, AppState& state);

}  // namespace envelark::app

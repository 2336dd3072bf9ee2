// The JMAP provider's connection: opening an account's JMAP session with a bearer token, the raw
// method call for requests the program writes itself, and a client failure as the sync engine's
// SyncError.
//
// Who calls: the account's sync task (once per run of its loop), the sign-in flow and the
// commands that talk to the JMAP service directly, each with a connection of its own.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/json.h"
#include "mail-provider/sync_error.h"
#include "provider-jmap/client.h"

namespace envelark::jmap {

// The open connection to one account's JMAP service. Belongs to the task or command that made
// it; nothing of it is cached between uses.
struct JmapProvider {
  std::shared_ptr<JmapClient> client;  // connected, its default account set to account_id
  std::string account_id;              // the session's primary account for mail
  std::string token;                   // the access token the connection was opened with
  // The mail servers whose Authentication-Results count; absent in every connection the
  // program opens (the session then decides).
  std::optional<std::vector<std::string>> trusted_authentication_servers;
  // The ids list_message_refs handed out lately, each listing after the one before (the
  // latest few hundred): where to pick the listing up again when its anchor is deleted meanwhile.
  std::vector<std::string> listed;

  std::shared_ptr<const JmapSession> session() const { return client->session(); }
};

struct JmapSettings {
  std::string base_url;  // of the account's JMAP service, from the built-in presets
  std::optional<std::vector<std::string>> trusted_authentication_servers;
  JmapClientOptions client;  // the program leaves these as they are
};

// Fetches the session from base URL + "/.well-known/jmap" and picks the mail account. A 401 is
// SignInNeeded, an unreachable server the HTTP client's code with "Transport error: {}", a
// sign-in without a mail account Refused.
asio::awaitable<provider::SyncResult<JmapProvider>> connect_jmap(JmapSettings settings,
                                                                 std::string token);

// One raw request: {"methodCalls": calls, "using": using_} POSTed to the session's apiUrl.
// `calls` is the JSON text of the array of invocations. Success is "methodResponses" as the
// server sent it (empty when the reply has none). 401 needs a sign-in; a transport failure keeps
// the HTTP client's code, a status its code, a method error its type's (method_error_code), a
// reply that isn't JSON or a method error without a type Unreadable, each with the server's or
// the client's words; the method errors "requestTooLarge" and "invalidArguments", which the same
// request would meet again, are Refused.
asio::awaitable<provider::SyncResult<std::vector<core::json::Value>>> jmap_call(
    JmapProvider& provider, std::vector<std::string> using_, std::string calls);

// A client failure as the sync engine must see it: the bare sign-in needed or reset when its
// code says so, whatever its words; else the failure as it is.
provider::SyncError client_failure_into(JmapClientFailure failure);

}  // namespace envelark::jmap

// Connecting to an IMAP server and signing in, and the command exchange that every command the
// provider builds goes through.
#pragma once
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "provider-imap/command.h"
#include "provider-imap/errors.h"
#include "provider-imap/provider.h"
#include "provider-imap/response.h"

namespace envelark::imap {

class ImapClient;

// A signed-in connection, no folder selected, with what its server announced after sign-in.
struct ImapConnection {
  ImapConnection(std::unique_ptr<ImapClient> client, Duration wait_limit);
  ImapConnection(ImapConnection&&) noexcept;
  ImapConnection& operator=(ImapConnection&&) noexcept;
  ~ImapConnection();

  std::unique_ptr<ImapClient> client;
  Duration wait_limit;  // of each send and each wait of a command
  bool gmail = false;   // X-GM-EXT-1
  bool supports_idle = false;
  bool supports_move = false;
};

// The application's version as it introduces itself with ID.
std::string_view application_version();

// TCP (30 s), TLS with the certificate checked for the host (30 s), the greeting, the sign-in,
// CAPABILITY, the CONDSTORE test and ID. Whatever was opened is closed again on failure.
asio::awaitable<SyncResult<ImapConnection>> connect_imap(ServerAddress address,
                                                         std::string user_name, std::string secret,
                                                         bool password_sign_in,
                                                         ConnectOptions options);

// The SASL text of XOAUTH2: "user={}\x01auth=Bearer {}\x01\x01".
std::string xoauth2_text(std::string_view user_name, std::string_view access_token);

// Sends one command under a fresh tag and returns the tag.
asio::awaitable<SyncResult<std::string>> run_imap_command(ImapConnection& connection,
                                                          const Command& command);
// The next response, or none at the end of the stream.
asio::awaitable<SyncResult<std::optional<Response>>> read_imap_command_responses(
    ImapConnection& connection);

using UntaggedHandler = std::function<void(const Response&)>;

// Sends the command and reads to its own tagged completion, judged by map_imap_error. Every
// untagged response but BYE goes to `on_untagged`; a BYE ends the command (classify_expired),
// completions of other tags are skipped.
asio::awaitable<SyncResult<void>> imap_command_exchange(ImapConnection& connection,
                                                        const Command& command,
                                                        const UntaggedHandler& on_untagged = {});

}  // namespace envelark::imap

// Connecting to an IMAP server and signing in, and the command exchange that every command the
// provider builds goes through.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/timeout.h"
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
  Duration wait_limit;                        // of each send and each wait of a command
  std::uint64_t slowest_rate = kSlowestRate;  // see ConnectOptions
  bool gmail = false;                         // X-GM-EXT-1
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
// The next response, or none at the end of the stream. The wait limit is on a pause in what the
// server sends, and the wait ends at `end` at the latest (the command's overall limit).
asio::awaitable<SyncResult<std::optional<Response>>> read_imap_command_responses(
    ImapConnection& connection, net::TimePoint end = net::TimePoint::max());

// May take what it keeps out of the response (a literal is moved, not copied).
using UntaggedHandler = std::function<void(Response&)>;

// What one command may take from the server. Besides the limit on each wait, every command has
// one overall time limit, set when it starts: twice the wait limit, plus the time the command
// needs to receive what it asks for at a slow but steady rate. So a server that sends a line now
// and then can't hold the connection (and every operation queued behind it) for ever. Within it,
// each answer must be whole within twice the wait limit plus the time its largest size takes at
// that rate, counted from the end of the last answer it asked for (or from the start): a large
// command that keeps receiving whole answers goes on, one answer that never ends is given up in
// minutes, and so is a command whose server sends only what it didn't ask for meanwhile ("* OK
// still working", news of other messages): the server has stopped answering it.
struct CommandLimits {
  std::size_t answer_bytes = kDefaultResponseBytes;  // the largest single answer it can need
  std::size_t answers = 0;       // untagged answers it asks for, beyond the few any command may get
  std::uint64_t more_bytes = 0;  // what it receives in all, beyond the few bytes any command gets
  // Answers that can't be read, when the command can do without them (they go here, framed
  // and skipped, and the command goes on); without it such an answer fails the command.
  UntaggedHandler on_unreadable;
  // Whether an untagged answer, readable or not, is one the command asked for. Without it every
  // answer but a status line is: a server may send those without end.
  std::function<bool(const Response&)> asked_for;
};

// Untagged answers any command accepts besides those it asks for (a server reports changes to
// the selected folder at any time).
inline constexpr std::size_t kSpareAnswers = 10'000;
inline constexpr std::string_view kTookTooLong = "the mail server took too long to answer";
inline constexpr std::string_view kTooManyAnswers =
    "the mail server sent far more answers than were asked for";

// How long `bytes` take at `rate` bytes per second.
Duration time_to_receive(std::uint64_t bytes, std::uint64_t rate);

// Answers a continuation request ("+ ...") of the command under way: the line to send back (a
// SASL step), or the failure that ends the command.
using ContinuationHandler = std::function<SyncResult<std::string>(const Response&)>;
// Judges the response that ends an exchange.
using EndJudge = std::function<SyncResult<void>(const Response&)>;

// What handles the answers of one exchange, besides its limits.
struct ExchangeHandlers {
  UntaggedHandler on_untagged;
  // Without it a continuation request goes to on_untagged.
  ContinuationHandler on_continuation;
  // The command's own tagged completion, judged by map_imap_error without it. Without a command
  // (the greeting) the first response ends the exchange, whatever it is, and is judged here.
  EndJudge on_end;
};

// Sends the command and reads to its own tagged completion. Every untagged response but BYE goes
// to the handlers; a BYE ends the command (classify_bye), completions of other tags are skipped.
// Without a command it reads the first response only, within the same limits.
asio::awaitable<SyncResult<void>> imap_exchange(ImapConnection& connection, const Command* command,
                                                const ExchangeHandlers& handlers,
                                                const CommandLimits& limits = {});

// imap_exchange of a command whose completion map_imap_error judges.
asio::awaitable<SyncResult<void>> imap_command_exchange(ImapConnection& connection,
                                                        const Command& command,
                                                        const UntaggedHandler& on_untagged = {},
                                                        const CommandLimits& limits = {});

}  // namespace envelark::imap

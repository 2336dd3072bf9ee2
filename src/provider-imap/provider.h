// An account's IMAP and SMTP settings, and the server addresses they are written in.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mail-provider/sync_error.h"

namespace envelark::imap {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
  bool implicit_tls = false;  // TLS from the first byte
  bool starttls = false;      // plain, then upgraded with STARTTLS
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// "scheme://host[:port]" with trailing slashes allowed; the plain schemes "imap" and "smtp"
// only for the loopback host. Refused with a sentence naming the text or the host otherwise.
provider::SyncResult<ServerAddress> parse_server_address(std::string_view text);

// The slowest steady rate, in bytes per second, at which an IMAP command's answers are still
// waited for.
inline constexpr std::uint64_t kSlowestRate = 8 * 1024;

// How connections are made: the time limits, which tests shorten (nothing else changes them),
// and a certificate authority trusted besides the system's, for tests with their own authority.
struct ConnectOptions {
  Duration connect_limit = std::chrono::seconds(30);  // resolving and connecting, all addresses
  Duration tls_limit = std::chrono::seconds(30);      // the TLS handshake
  Duration wait_limit = std::chrono::seconds(90);  // the greeting, the sign-in, each command wait
  std::uint64_t slowest_rate = kSlowestRate;       // tests raise it to shorten the limits it sets
  std::string extra_ca_file;
};

// What the sessions of one provider share: the download window and the send attempts.
struct ImapSharedState {
  std::mutex lock;  // held for one look-up or update only, never across a wait
  std::uint64_t downloaded_bytes = 0;
  std::optional<Instant> window_start;
  std::map<std::string, Instant> send_attempts;
};

// One account's settings for IMAP and SMTP. It holds no secret and no connection: each session
// is opened from it with the account's password or access token.
struct ImapProvider {
  std::string imap_address;
  std::string smtp_address;
  std::string user_name;
  Duration send_retry_gap = std::chrono::seconds(120);
  // How long one IDLE runs before it is renewed, and how long the server may take to accept an
  // IDLE or to finish one: a watch connection gone silent is given up within their sum, and the
  // account's new mail then comes within about a minute.
  Duration idle_period = std::chrono::seconds(40);
  Duration idle_answer_limit = std::chrono::seconds(15);
  Duration idle_check_after = std::chrono::seconds(15);
  Duration full_check_interval = std::chrono::seconds(300);
  std::shared_ptr<ImapSharedState> shared = std::make_shared<ImapSharedState>();
  std::uint64_t daily_download_limit = 2'097'152'000;
  bool password_sign_in = false;  // LOGIN with a password; else AUTHENTICATE XOAUTH2
  ConnectOptions connect;
  // Told the Message-ID of a queued send and the Unix time of a submission of it whose outcome
  // was uncertain, so that the caller keeps it with the queued op (store::note_uncertain_send)
  // and hands it back in the op: the hold-back then outlives the shared state and the program.
  // Without it the hold-back lasts as long as `shared` does.
  std::function<void(const std::string& message_id, std::int64_t at)> keep_uncertain_send;
  // Asked for the secret at every sign-in after the session's first one (a reconnection, the
  // watcher's connection, each SMTP submission): an access token lasts about an hour, a session
  // much longer. Without it the session signs in with the secret it was opened with.
  std::function<asio::awaitable<provider::SyncResult<std::string>>()> current_secret;
};

// For OAuth sign-in with an access token.
ImapProvider new_imap_provider(std::string imap_address, std::string smtp_address,
                               std::string user_name);
// For sign-in with a password.
ImapProvider new_imap_provider_password(std::string imap_address, std::string smtp_address,
                                        std::string user_name);

}  // namespace envelark::imap

// Submitting one finished message over SMTP, and the sending half of the server check. Each call
// opens its own connection (implicit TLS, STARTTLS, or plain to the loopback host), signs in
// with a password or an OAuth access token, and closes it again before it returns.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mail-store/ops.h"
#include "provider-imap/errors.h"
#include "provider-imap/provider.h"

namespace asio::ssl {
class context;
}

namespace envelark::imap {

// A failed submission. `may_have_sent` is true only when the exchange broke off without an
// answer while DATA, the message or its final reply was under way: the server may then have
// accepted the message.
struct SmtpFailure {
  SyncError error;
  bool may_have_sent = false;
  friend bool operator==(const SmtpFailure&, const SmtpFailure&) = default;
};

struct SmtpSettings {
  std::string address;  // "host:port"
  std::string host;
  std::uint16_t port = 0;
  std::string tls_server_name;
  std::shared_ptr<asio::ssl::context> tls_config;
  bool implicit_tls = false;
  bool starttls = false;  // neither flag: plain text (loopback only)
  std::string ehlo_name;  // never the machine's own name
  std::optional<std::pair<std::string, std::string>> credentials;  // a password sign-in
  std::uint64_t time_limit = 60;  // seconds, for each stretch of the exchange
};

// The limit for a message of `size` bytes: a minute, and a second more per whole 32 KiB.
std::uint64_t smtp_time_limit(std::size_t size);

SyncResult<SmtpSettings> smtp_client_settings(const ServerAddress& address, std::string user_name,
                                              std::string secret, bool password_sign_in,
                                              std::uint64_t time_limit,
                                              const ConnectOptions& options = {});

// "{code} {text}": Refused for 5xx, Temporary for every other code.
SyncError smtp_reply_error(std::uint16_t code, std::string_view text);

// Sends `message` from the mail's sender to every address of its To, Cc and Bcc, in that order.
asio::awaitable<std::expected<void, SmtpFailure>> send_via_smtp(
    ServerAddress address, std::string user_name, std::string secret, bool password_sign_in,
    const store::OutgoingMail& mail, std::string message, ConnectOptions options = {});

// Connects to the address text and signs in with the password typed, then says goodbye.
asio::awaitable<SyncResult<void>> check_smtp_server(std::string address, std::string user_name,
                                                    std::string password,
                                                    ConnectOptions options = {});

}  // namespace envelark::imap

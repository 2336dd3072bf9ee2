// Submitting one finished message over SMTP, and the sending half of the server check. Each call
// opens its own connection (implicit TLS, STARTTLS, or plain to the loopback host), signs in
// with a password or an OAuth access token, and closes it again before it returns.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // The reply that ended the exchange, when a reply did: its code (0 for none) and its enhanced
  // status code ("5.7.8"; empty for none). Whoever judges a failure judges these, not its text.
  std::uint16_t reply_code = 0;
  std::string enhanced_code;
  friend bool operator==(const SmtpFailure&, const SmtpFailure&) = default;
};

// The enhanced status code a reply text starts with ("5.7.8" of "5.7.8 Bad credentials"): class
// 2, 4 or 5, then a dot and one to three digits, twice, then the end or a space; empty for none.
std::string_view enhanced_status_code(std::string_view text);

// What the final reply to a password sign-in says.
enum class SignInReply {
  Accepted,            // 235
  CredentialsRefused,  // 535, 530, 534, or a 5xx with x.7.8: the password must be typed again
  TryLater,            // any 4xx: the server can't judge the password now
  NextMechanism,       // anything else: this mechanism didn't do, another may
};
SignInReply judge_sign_in_reply(std::uint16_t code, std::string_view text);

struct SmtpSettings {
  std::string address;  // "host:port"
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<asio::ssl::context> tls_config;
  bool implicit_tls = false;
  bool starttls = false;  // neither flag: plain text (loopback only)
  std::string ehlo_name;  // never the machine's own name
  std::optional<std::pair<std::string, std::string>> credentials;  // a password sign-in
  // Of each stretch of the exchange: the connection phase, each later command with its reply,
  // the message with its reply.
  Duration time_limit = std::chrono::seconds(60);
};

// The limit for a message of `size` bytes: a minute, and a second more per whole 32 KiB.
Duration smtp_time_limit(std::size_t size);

SyncResult<SmtpSettings> smtp_client_settings(const ServerAddress& address, std::string user_name,
                                              std::string secret, bool password_sign_in,
                                              Duration time_limit,
                                              const ConnectOptions& options = {});

// "{code} {text}", with the reply code and its enhanced code as the protocol code: Refused for
// 5xx; for 4xx QuotaFull when the mailbox or the mail system is full (x.2.2, x.3.1, 452), else
// Busy.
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

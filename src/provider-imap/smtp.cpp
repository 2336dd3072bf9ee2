// The SMTP client: one exchange for every command (what it sends, the replies that let it go on,
// its time limit and the size of its reply), STARTTLS, the password mechanisms, XOAUTH2, the
// envelope and the data.
#include "provider-imap/smtp.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <cctype>
#include <chrono>
#include <vector>

#include "net/base64.h"
#include "net/stream.h"
#include "net/tls.h"
#include "provider-imap/connection.h"
#include "provider-imap/text.h"

namespace envelark::imap {

namespace {

constexpr std::size_t kMaxReplyBytes = 64 * 1024;  // of one reply

// What went wrong in the SMTP client itself, before the caller gives it a meaning.
struct SmtpClientError {
  enum class Kind { SignInRejected, NoStartTls, Reply, Broken };
  Kind kind = Kind::Broken;
  std::uint16_t code = 0;   // the reply's, for Reply and SignInRejected
  std::string description;  // the client's words; for a reply "code text"
  std::string text;         // a reply's text
  // Broken only: what the failure was, as the transport or the client saw it.
  FailureCode failure = FailureCode::Other;
};

// The failure value, with the code of the reply behind it when there was one.
SmtpFailure failure_of(SyncError error, const SmtpClientError& cause, bool may_have_sent = false) {
  return {std::move(error), may_have_sent, cause.code,
          std::string(enhanced_status_code(cause.text))};
}

template <class T>
using ClientResult = std::expected<T, SmtpClientError>;

SmtpClientError broken(std::string description, FailureCode code = FailureCode::Other) {
  return {SmtpClientError::Kind::Broken, 0, std::move(description), {}, code};
}

SmtpClientError broken(const Failure& failure) { return broken(failure.detail(), failure.code()); }

SmtpClientError broken(const std::error_code& ec) { return broken(net::transport_failure(ec)); }

SmtpClientError timed_out() {
  return broken("the sending server stopped answering", FailureCode::TimedOut);
}

struct Reply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;  // the text of each line, code and separator taken off
  std::string text() const {
    std::string joined;
    for (const auto& line : lines) {
      if (line.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    return joined;
  }
};

SmtpClientError unexpected_reply(const Reply& reply) {
  const std::string text = reply.text();
  return {SmtpClientError::Kind::Reply, reply.code,
          std::to_string(reply.code) + (text.empty() ? "" : " " + text), text};
}

// The reply codes that let an exchange go on.
struct Accepted {
  std::uint16_t lowest = 0;
  std::uint16_t highest = 999;
  bool has(std::uint16_t code) const { return code >= lowest && code <= highest; }
};
constexpr Accepted kPositive{200, 299};
// For a reply its caller judges by itself.
constexpr Accepted kAnyReply{0, 999};

// One command of the exchange: the bytes sent (none for the greeting, which is only read), the
// replies that let the exchange go on (any other is the failure Reply), and the size its reply
// may have.
struct SmtpCommand {
  std::string bytes;
  Accepted accepted = kPositive;
  std::size_t reply_bytes = kMaxReplyBytes;
  bool line_break_inside = false;  // would start a command of its own: never sent
};

SmtpCommand command_line(std::string_view line, Accepted accepted) {
  SmtpCommand command{std::string(line) + "\r\n", accepted};
  command.line_break_inside = line.find_first_of(std::string_view("\r\n\0", 3)) != line.npos;
  return command;
}

// A line starting with a dot gets one more, so that no line of the message ends the data.
std::string with_transparency(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 5);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Every command this client sends, and the replies that let each go on.
SmtpCommand greeting() { return {{}, kPositive}; }
SmtpCommand ehlo(std::string_view name) {
  return command_line("EHLO " + std::string(name), kPositive);
}
SmtpCommand starttls() { return command_line("STARTTLS", {220, 220}); }
// A step of a sign-in mechanism, judged by the mechanism.
SmtpCommand sasl_step(std::string_view line) { return command_line(line, kAnyReply); }
SmtpCommand mail_from(std::string_view address) {
  return command_line("MAIL FROM:<" + std::string(address) + ">", kPositive);
}
SmtpCommand rcpt_to(std::string_view address) {
  return command_line("RCPT TO:<" + std::string(address) + ">", kPositive);
}
SmtpCommand data_command() { return command_line("DATA", {354, 354}); }
// The message, ended by the line with the lone dot.
SmtpCommand message_data(std::string_view message) {
  return {with_transparency(message), kPositive};
}
SmtpCommand quit_command() { return command_line("QUIT", kAnyReply); }

// One SMTP connection, every command sent through its exchange.
class SmtpClient {
 public:
  SmtpClient(std::unique_ptr<net::Stream> stream, Duration limit)
      : stream_(std::move(stream)), limit_(limit) {}
  ~SmtpClient() { close(); }

  void close() {
    if (stream_) stream_->close();
  }

  // Sends the command and reads its reply, the two within the connection's time limit.
  asio::awaitable<ClientResult<Reply>> exchange(const SmtpCommand& command) {
    if (command.line_break_inside) {
      co_return std::unexpected(broken("a command can't carry a line break"));
    }
    auto reply = co_await net::with_timeout(send_and_read(command), limit_);
    if (!reply) co_return std::unexpected(timed_out());
    if (!*reply) co_return std::unexpected(reply->error());
    if (!command.accepted.has((*reply)->code)) {
      co_return std::unexpected(unexpected_reply(**reply));
    }
    co_return std::move(**reply);
  }

  // Bytes the server sent that no reply has used yet.
  bool has_unread() const { return !buffer_.empty(); }

  std::unique_ptr<net::Stream> take_stream() { return std::move(stream_); }

 private:
  static SmtpClientError unreadable() {
    return broken("the sending server sent a reply Envelark can't read", FailureCode::Unreadable);
  }

  asio::awaitable<ClientResult<Reply>> send_and_read(const SmtpCommand& command) {
    if (!command.bytes.empty()) {
      if (const auto ec = co_await stream_->write_all(asio::buffer(command.bytes))) {
        co_return std::unexpected(broken(ec));
      }
    }
    co_return co_await read_reply(command.reply_bytes);
  }

  asio::awaitable<ClientResult<Reply>> read_reply(std::size_t most_bytes) {
    Reply reply;
    std::size_t bytes = 0;
    while (true) {
      auto line = co_await read_line(most_bytes - bytes);
      if (!line) co_return std::unexpected(line.error());
      const std::string& text = *line;
      bytes += text.size();
      if (text.size() < 3 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
          !std::isdigit(static_cast<unsigned char>(text[1])) ||
          !std::isdigit(static_cast<unsigned char>(text[2])) ||
          (text.size() > 3 && text[3] != ' ' && text[3] != '-')) {
        co_return std::unexpected(unreadable());
      }
      const auto code = static_cast<std::uint16_t>((text[0] - '0') * 100 + (text[1] - '0') * 10 +
                                                   (text[2] - '0'));
      if (!reply.lines.empty() && code != reply.code) co_return std::unexpected(unreadable());
      reply.code = code;
      reply.lines.push_back(text.size() > 4 ? text.substr(4) : std::string());
      if (text.size() <= 3 || text[3] == ' ') co_return reply;
    }
  }

  // A line of at most `most_bytes`, its line end taken off.
  asio::awaitable<ClientResult<std::string>> read_line(std::size_t most_bytes) {
    while (true) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > most_bytes) co_return std::unexpected(unreadable());
        co_return line;
      }
      if (buffer_.size() > most_bytes) co_return std::unexpected(unreadable());
      char chunk[4096];
      const auto [ec, count] = co_await stream_->read_some(asio::buffer(chunk));
      if (ec == asio::error::eof) {
        co_return std::unexpected(
            broken("the sending server closed the connection", FailureCode::Closed));
      }
      if (ec) co_return std::unexpected(broken(ec));
      buffer_.append(chunk, count);
    }
  }

  std::unique_ptr<net::Stream> stream_;
  std::string buffer_;
  Duration limit_;  // of each command with its reply
};

// The mechanisms named after AUTH in an EHLO reply, upper case; whether STARTTLS is offered.
struct Extensions {
  std::vector<std::string> auth;
  bool starttls = false;
};

Extensions read_extensions(const Reply& ehlo) {
  Extensions found;
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    const std::string line = ascii_upper(ehlo.lines[i]);
    if (line == "STARTTLS" || line.starts_with("STARTTLS ")) found.starttls = true;
    if (line.starts_with("AUTH ") || line.starts_with("AUTH=")) {
      std::size_t at = 5;
      while (at < line.size()) {
        const auto end = line.find(' ', at);
        const auto word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty()) found.auth.push_back(word);
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
  }
  return found;
}

bool offers(const Extensions& extensions, std::string_view mechanism) {
  return std::ranges::find(extensions.auth, mechanism) != extensions.auth.end();
}

// A password mechanism: its steps, each after the first sent when the server asks for it (334).
struct PasswordMechanism {
  std::string_view name;
  std::vector<std::string> (*steps)(const std::string& user, const std::string& password);
};

// PLAIN with its initial response: the one step there is.
std::vector<std::string> plain_steps(const std::string& user, const std::string& password) {
  std::string text;
  text += '\0';
  text += user;
  text += '\0';
  text += password;
  return {"AUTH PLAIN " + net::base64_encode(text)};
}

// LOGIN: the command, then the user name and the password.
std::vector<std::string> login_steps(const std::string& user, const std::string& password) {
  return {"AUTH LOGIN", net::base64_encode(user), net::base64_encode(password)};
}

// The mechanisms a password signs in with, in the order they are tried.
constexpr PasswordMechanism kPasswordMechanisms[] = {{"PLAIN", plain_steps},
                                                     {"LOGIN", login_steps}};

// The final reply of a mechanism: any reply but 334 on the way ends it. A server that asks for
// yet another step gets "*", which cancels the exchange, and the reply to that is the final one:
// answering with the next command would take that command's reply for this one's.
asio::awaitable<ClientResult<Reply>> run_mechanism(SmtpClient& client,
                                                   const std::vector<std::string>& steps) {
  for (const auto& step : steps) {
    auto reply = co_await client.exchange(sasl_step(step));
    if (!reply || reply->code != 334) co_return reply;
  }
  auto cancelled = co_await client.exchange(sasl_step("*"));
  if (!cancelled) co_return std::unexpected(cancelled.error());
  if (cancelled->code == 334) {
    co_return std::unexpected(broken("the sending server wouldn't end the sign-in"));
  }
  co_return std::move(*cancelled);
}

asio::awaitable<ClientResult<void>> sign_in(SmtpClient& client, const Extensions& extensions,
                                            const std::string& user, const std::string& password) {
  std::optional<Reply> last;
  for (const PasswordMechanism& mechanism : kPasswordMechanisms) {
    if (!offers(extensions, mechanism.name)) continue;
    auto reply = co_await run_mechanism(client, mechanism.steps(user, password));
    if (!reply) co_return std::unexpected(reply.error());
    switch (judge_sign_in_reply(reply->code, reply->text())) {
      case SignInReply::Accepted: co_return ClientResult<void>{};
      case SignInReply::CredentialsRefused:
        co_return std::unexpected(
            SmtpClientError{SmtpClientError::Kind::SignInRejected, reply->code,
                            "the sending server refused the sign-in", reply->text()});
      case SignInReply::TryLater: co_return std::unexpected(unexpected_reply(*reply));
      case SignInReply::NextMechanism: last = std::move(*reply); break;
    }
  }
  if (!last) {
    co_return std::unexpected(broken("the sending server offers no sign-in method Envelark has"));
  }
  // Every mechanism failed, none of them over the password: that is no reason to ask for it.
  co_return std::unexpected(unexpected_reply(*last));
}

// TCP, TLS, greeting, EHLO, STARTTLS and the password sign-in.
asio::awaitable<ClientResult<std::unique_ptr<SmtpClient>>> open_connection(
    const SmtpSettings& settings) {
  const Duration limit = settings.time_limit;
  net::StreamOpening opening{settings.host, settings.port, {}, limit, limit, std::nullopt};
  if (settings.implicit_tls) opening.tls = settings.tls_config;
  auto stream = co_await net::open_stream(opening);
  if (!stream) co_return std::unexpected(broken(stream.error()));
  auto client = std::make_unique<SmtpClient>(std::move(*stream), limit);
  auto greeted = co_await client->exchange(greeting());
  if (!greeted) co_return std::unexpected(greeted.error());
  auto hello = co_await client->exchange(ehlo(settings.ehlo_name));
  if (!hello) co_return std::unexpected(hello.error());
  if (!settings.implicit_tls && settings.starttls) {
    if (!read_extensions(*hello).starttls) {
      co_return std::unexpected(SmtpClientError{
          SmtpClientError::Kind::NoStartTls, 0, "the sending server doesn't offer STARTTLS", {}});
    }
    auto ready = co_await client->exchange(starttls());
    if (!ready) co_return std::unexpected(ready.error());
    // Anything sent before the handshake came unencrypted and could have been put there by
    // someone in between; it must never be read as the encrypted server's words.
    if (client->has_unread()) {
      co_return std::unexpected(
          broken("the sending server sent data before encrypting", FailureCode::Tls));
    }
    auto tls =
        co_await net::start_tls(client->take_stream(), settings.tls_config, settings.host, limit);
    if (!tls) co_return std::unexpected(broken(tls.error()));
    client = std::make_unique<SmtpClient>(std::move(*tls), limit);
    hello = co_await client->exchange(ehlo(settings.ehlo_name));
    if (!hello) co_return std::unexpected(hello.error());
  }
  if (settings.credentials) {
    auto signed_in = co_await sign_in(*client, read_extensions(*hello), settings.credentials->first,
                                      settings.credentials->second);
    if (!signed_in) co_return std::unexpected(signed_in.error());
  }
  co_return std::move(client);
}

asio::awaitable<ClientResult<std::unique_ptr<SmtpClient>>> connect_within(
    const SmtpSettings& settings) {
  // The connection phase as a whole has the limit of one command.
  auto opened = co_await net::with_timeout(open_connection(settings), settings.time_limit);
  if (!opened) co_return std::unexpected(timed_out());
  co_return std::move(*opened);
}

SyncError map_smtp_error(const SmtpClientError& failure) {
  if (failure.kind == SmtpClientError::Kind::Reply) {
    return smtp_reply_error(failure.code, failure.text);
  }
  return SyncError::of(failure.failure, failure.description);
}

SyncError smtp_unreachable_error(const ServerAddress& address, const SmtpClientError& failure) {
  switch (failure.kind) {
    case SmtpClientError::Kind::SignInRejected: return SyncError::needs_sign_in();
    case SmtpClientError::Kind::NoStartTls:
      return SyncError::refused(
          address.host + " won't encrypt the connection, so Envelark can't send through it.");
    case SmtpClientError::Kind::Reply: {
      // Before the message, no reply refuses it for good: a 4xx says busy, anything else
      // keeps its code for the log.
      const SyncError reply = smtp_reply_error(failure.code, failure.text);
      const FailureCode code =
          reply.code() == FailureCode::Busy ? FailureCode::Busy : FailureCode::Other;
      return SyncError::of(code, "couldn't reach " + address.host + ": " + failure.description,
                           reply.failure().protocol_code())
          .at_host(address.host);
    }
    case SmtpClientError::Kind::Broken: break;
  }
  return SyncError::of(failure.failure,
                       "couldn't reach " + address.host + ": " + failure.description)
      .at_host(address.host);
}

asio::awaitable<void> quit(SmtpClient& client) {
  (void)co_await client.exchange(quit_command());
  client.close();
}

// The XOAUTH2 sign-in with an access token, on an encrypted or a plain loopback connection.
asio::awaitable<std::expected<void, SmtpFailure>> smtp_xoauth2(SmtpClient& client,
                                                               const std::string& user,
                                                               const std::string& token) {
  const std::string sasl = net::base64_encode(xoauth2_text(user, token));
  auto reply = co_await client.exchange(sasl_step("AUTH XOAUTH2 " + sasl));
  if (!reply) {
    co_return std::unexpected(failure_of(map_smtp_error(reply.error()), reply.error()));
  }
  if (reply->code == 235) co_return std::expected<void, SmtpFailure>{};
  const SmtpClientError refusal = unexpected_reply(*reply);
  if (reply->code == 334) {
    // The challenge carries the server's reason; the empty answer ends the exchange, and
    // whatever follows, the token didn't do.
    (void)co_await client.exchange(sasl_step(""));
  }
  if (reply->code == 334 || reply->code == 535) {
    co_return std::unexpected(failure_of(SyncError::needs_sign_in(), refusal));
  }
  co_return std::unexpected(failure_of(smtp_reply_error(reply->code, refusal.text), refusal));
}

// MAIL FROM, each RCPT TO, DATA and the message, once signed in.
asio::awaitable<std::expected<void, SmtpFailure>> submit(SmtpClient& client,
                                                         const store::OutgoingMail& mail,
                                                         const std::string& message) {
  const auto envelope_failure = [](const SmtpClientError& failure) {
    return std::unexpected(failure_of(map_smtp_error(failure), failure));
  };
  auto from = co_await client.exchange(mail_from(mail.from.email));
  if (!from) co_return envelope_failure(from.error());
  for (const auto* list : {&mail.to, &mail.cc, &mail.bcc}) {
    for (const auto& person : *list) {
      auto to = co_await client.exchange(rcpt_to(person.email));
      if (!to) co_return envelope_failure(to.error());
    }
  }
  // From here a broken exchange may have left the message with the server.
  const auto data_failure = [](const SmtpClientError& failure) {
    if (failure.kind == SmtpClientError::Kind::Reply) {
      return std::unexpected(failure_of(smtp_reply_error(failure.code, failure.text), failure));
    }
    return std::unexpected(failure_of(map_smtp_error(failure), failure, true));
  };
  auto go_ahead = co_await client.exchange(data_command());
  if (!go_ahead) co_return data_failure(go_ahead.error());
  auto accepted = co_await client.exchange(message_data(message));
  if (!accepted) co_return data_failure(accepted.error());
  co_return std::expected<void, SmtpFailure>{};
}

}  // namespace

Duration smtp_time_limit(std::size_t size) { return std::chrono::seconds(60 + size / 32'768); }

std::string_view enhanced_status_code(std::string_view text) {
  if (text.empty() || (text[0] != '2' && text[0] != '4' && text[0] != '5')) return {};
  std::size_t at = 1;
  for (int part = 0; part < 2; ++part) {
    if (at == text.size() || text[at] != '.') return {};
    std::size_t digits = 0;
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      ++digits;
    }
    if (digits == 0 || digits > 3) return {};
  }
  if (at < text.size() && text[at] != ' ') return {};
  return text.substr(0, at);
}

SignInReply judge_sign_in_reply(std::uint16_t code, std::string_view text) {
  if (code == 235) return SignInReply::Accepted;
  if (code >= 400 && code <= 499) return SignInReply::TryLater;
  // 530 sign-in required, 534 mechanism too weak or sign-in on the web first, 535 credentials
  // invalid; other 5xx codes say so with x.7.8 ("authentication credentials invalid").
  if (code == 530 || code == 534 || code == 535) return SignInReply::CredentialsRefused;
  const std::string_view enhanced = enhanced_status_code(text);
  if (code >= 500 && code <= 599 && enhanced.size() > 1 && enhanced.substr(1) == ".7.8") {
    return SignInReply::CredentialsRefused;
  }
  return SignInReply::NextMechanism;
}

SyncResult<SmtpSettings> smtp_client_settings(const ServerAddress& address, std::string user_name,
                                              std::string secret, bool password_sign_in,
                                              Duration time_limit, const ConnectOptions& options) {
  SmtpSettings settings;
  if (address.implicit_tls || address.starttls) {
    auto config = net::tls_client_config({options.extra_ca_file});
    if (!config) return std::unexpected(SyncError(std::move(config.error().at_host(address.host))));
    settings.tls_config = std::move(*config);
  }
  settings.address = address.host + ":" + std::to_string(address.port);
  settings.host = address.host;
  settings.port = address.port;
  settings.implicit_tls = address.implicit_tls;
  settings.starttls = address.starttls;
  settings.ehlo_name = "[127.0.0.1]";
  if (password_sign_in) settings.credentials.emplace(std::move(user_name), std::move(secret));
  settings.time_limit = time_limit;
  return settings;
}

SyncError smtp_reply_error(std::uint16_t code, std::string_view text) {
  std::string described = std::to_string(code) + " " + std::string(text);
  const std::string_view enhanced = enhanced_status_code(text);
  std::string protocol_code = std::to_string(code);
  if (!enhanced.empty()) protocol_code += " " + std::string(enhanced);
  // A 5xx is final whatever its enhanced code, so the send is given up and its draft kept. A 4xx
  // passes: x.2.2 says the mailbox is full, x.3.1 the mail system; any other the server is busy.
  const std::string_view detail = enhanced.size() > 1 ? enhanced.substr(1) : std::string_view();
  FailureCode failure = FailureCode::Other;
  if (code >= 500 && code <= 599) {
    failure = FailureCode::Refused;
  } else if (code >= 400 && code <= 499) {
    failure = detail == ".2.2" || detail == ".3.1" || code == 452 ? FailureCode::QuotaFull
                                                                  : FailureCode::Busy;
  }
  return SyncError::of(failure, std::move(described), std::move(protocol_code));
}

asio::awaitable<std::expected<void, SmtpFailure>> send_via_smtp(
    ServerAddress address, std::string user_name, std::string secret, bool password_sign_in,
    const store::OutgoingMail& mail, std::string message, ConnectOptions options) {
  auto settings = smtp_client_settings(address, user_name, secret, password_sign_in,
                                       smtp_time_limit(message.size()), options);
  if (!settings) co_return std::unexpected(SmtpFailure{settings.error(), false, 0, {}});
  auto client = co_await connect_within(*settings);
  if (!client) {
    co_return std::unexpected(
        failure_of(smtp_unreachable_error(address, client.error()), client.error()));
  }
  std::expected<void, SmtpFailure> outcome;
  if (!password_sign_in) outcome = co_await smtp_xoauth2(**client, user_name, secret);
  if (outcome) outcome = co_await submit(**client, mail, message);
  co_await quit(**client);
  co_return outcome;
}

asio::awaitable<SyncResult<void>> check_smtp_server(std::string address_text, std::string user_name,
                                                    std::string password, ConnectOptions options) {
  auto address = parse_server_address(address_text);
  if (!address) co_return std::unexpected(address.error());
  auto settings = smtp_client_settings(*address, std::move(user_name), std::move(password), true,
                                       std::chrono::seconds(60), options);
  if (!settings) co_return std::unexpected(settings.error());
  auto client = co_await connect_within(*settings);
  if (!client) co_return std::unexpected(smtp_unreachable_error(*address, client.error()));
  co_await quit(**client);
  co_return SyncResult<void>{};
}

}  // namespace envelark::imap

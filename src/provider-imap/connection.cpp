// Connecting, signing in with LOGIN or XOAUTH2, and the command exchange.
#include "provider-imap/connection.h"

#include <algorithm>
#include <array>
#include <vector>

#include "mail-core/json.h"
#include "net/base64.h"
#include "net/tls.h"
#include "provider-imap/client.h"
#include "provider-imap/layout.h"
#include "provider-imap/text.h"

#ifndef ENVELARK_VERSION
#define ENVELARK_VERSION "0.2.1"
#endif

namespace envelark::imap {

namespace {

using namespace std::chrono_literals;

// The silent end of a connection is found within 40 s of its last traffic.
constexpr net::KeepAlive kKeepAlive{20s, 5s, 4};

SyncError stopped_answering() {
  return SyncError::of(FailureCode::TimedOut, std::string(kStoppedAnswering));
}

// Capability names match an atom of the server's list in full, ignoring ASCII case.
bool lists_capability(const std::vector<std::string>& atoms, std::string_view name) {
  return std::ranges::any_of(atoms,
                             [&](const std::string& atom) { return ascii_iequals(atom, name); });
}

// The atoms of a [CAPABILITY ...] code, kept by the reader as one text.
std::vector<std::string> capability_atoms(std::string_view arguments) {
  std::vector<std::string> atoms;
  while (!arguments.empty()) {
    const auto space = arguments.find(' ');
    if (space != 0) atoms.emplace_back(arguments.substr(0, space));
    if (space == std::string_view::npos) break;
    arguments.remove_prefix(space + 1);
  }
  return atoms;
}

enum class Greeting { SignInNext, SignedIn };

// Whether the greeting lets the connection go on to a sign-in (or past it, after PREAUTH).
// Nothing of the credential goes to a server that said goodbye, sent something else than a
// greeting, or forbids LOGIN on this connection.
SyncResult<Greeting> judge_greeting(const Response& greeting, bool password_sign_in) {
  if (greeting.kind == Response::Kind::Untagged) {
    if (greeting.is("PREAUTH")) return Greeting::SignedIn;
    if (greeting.is("BYE")) return std::unexpected(classify_bye(greeting));
    if (greeting.is("OK")) {
      if (password_sign_in && greeting.code && greeting.code->is("CAPABILITY") &&
          lists_capability(capability_atoms(greeting.code->arguments), "LOGINDISABLED")) {
        return std::unexpected(SyncError::refused(
            "This mail server doesn't accept a password sign-in on this connection."));
      }
      return Greeting::SignInNext;
    }
  }
  return std::unexpected(
      SyncError::of(FailureCode::Unreadable, "the mail server sent no IMAP greeting"));
}

asio::awaitable<SyncResult<void>> login(ImapClient& client, const std::string& user_name,
                                        const std::string& secret, Duration limit) {
  auto tag =
      co_await client.write_command(Command("LOGIN").string(user_name).string(secret), limit);
  if (!tag) co_return std::unexpected(map_imap_client_error(tag.error()));
  while (true) {
    auto response = co_await client.read_response(std::nullopt);
    if (!response) co_return std::unexpected(map_imap_client_error(response.error()));
    if (response->kind != Response::Kind::Tagged || response->tag != *tag) continue;
    if (response->is("OK")) co_return SyncResult<void>{};
    const auto completion = ClientError::completion(*response);
    if (!response->is("NO") && !response->is("BAD")) {
      co_return std::unexpected(SyncError::of(FailureCode::Unreadable, completion.description));
    }
    if (auto judged = judge_response_code(completion.code, server_text_of(completion))) {
      co_return std::unexpected(std::move(*judged));
    }
    // A refusal of the password that names no code of its own.
    co_return std::unexpected(SyncError::needs_sign_in());
  }
}

// A failed XOAUTH2 exchange whose server sent its error as a challenge.
SyncError judge_xoauth2_payload(const std::string& payload) {
  if (const auto json = core::json::parse(payload, 16)) {
    if (const auto* status = core::json::find(*json, "status").value) {
      if (const auto* text = status->string(); text && *text != "400" && *text != "401") {
        const FailureCode code =
            *text == "503" || *text == "429" ? FailureCode::Busy : FailureCode::Other;
        return SyncError::of(code, "the server refused sign-in with status " + *text, *text);
      }
    }
  }
  return SyncError::needs_sign_in();
}

asio::awaitable<SyncResult<void>> authenticate_xoauth2(ImapClient& client,
                                                       const std::string& user_name,
                                                       const std::string& token, Duration limit) {
  std::optional<std::string> payload;
  const auto fail = [&](const ClientError& failure) -> SyncError {
    if (payload) return judge_xoauth2_payload(*payload);
    if (failure.kind != ClientError::Kind::Completion) return map_imap_client_error(failure);
    if (auto judged = judge_response_code(failure.code, server_text_of(failure))) return *judged;
    // A refusal in the server's own words, without a code: some servers name the token's
    // failure only in their text.
    const std::string lowered = ascii_lower(failure.description);
    for (std::string_view words :
         {"authenticationfailed", "invalid credentials", "sasl authentication failed"}) {
      if (lowered.find(words) != std::string::npos) return SyncError::needs_sign_in();
    }
    return classify_server_text(server_text_of(failure));
  };
  auto tag = co_await client.write_command(Command("AUTHENTICATE").raw("XOAUTH2"), limit);
  if (!tag) co_return std::unexpected(fail(tag.error()));
  bool sasl_sent = false;
  while (true) {
    auto response = co_await client.read_response(std::nullopt);
    if (!response) co_return std::unexpected(fail(response.error()));
    if (response->kind == Response::Kind::Continuation) {
      auto challenge = net::base64_decode(response->text);
      if (!challenge) {
        co_return std::unexpected(fail(ClientError::of(
            ClientError::Kind::Unreadable, "the mail server sent a challenge that isn't base64")));
      }
      std::string answer;
      if (challenge->empty() && !sasl_sent) {
        answer = net::base64_encode(xoauth2_text(user_name, token));
        sasl_sent = true;
      } else {
        payload = std::move(*challenge);
      }
      if (auto written = co_await client.write_line(answer, limit); !written) {
        co_return std::unexpected(fail(written.error()));
      }
      continue;
    }
    if (response->kind != Response::Kind::Tagged || response->tag != *tag) continue;
    if (response->is("OK")) co_return SyncResult<void>{};
    co_return std::unexpected(fail(ClientError::completion(*response)));
  }
}

asio::awaitable<SyncResult<void>> sign_in(ImapClient& client, std::string user_name,
                                          std::string secret, bool password_sign_in,
                                          Duration limit) {
  asio::awaitable<SyncResult<void>> exchange =
      password_sign_in ? login(client, user_name, secret, limit)
                       : authenticate_xoauth2(client, user_name, secret, limit);
  auto outcome = co_await net::with_timeout(std::move(exchange), limit);
  if (!outcome) co_return std::unexpected(stopped_answering());
  co_return std::move(*outcome);
}

}  // namespace

ImapConnection::ImapConnection(std::unique_ptr<ImapClient> client, Duration wait_limit)
    : client(std::move(client)), wait_limit(wait_limit) {}
ImapConnection::ImapConnection(ImapConnection&&) noexcept = default;
ImapConnection& ImapConnection::operator=(ImapConnection&&) noexcept = default;
ImapConnection::~ImapConnection() = default;

std::string_view application_version() { return ENVELARK_VERSION; }

std::string xoauth2_text(std::string_view user_name, std::string_view access_token) {
  std::string text = "user=";
  text += user_name;
  text +=
      "\x01"
      "auth=Bearer ";
  text += access_token;
  text += "\x01\x01";
  return text;
}

asio::awaitable<SyncResult<std::string>> run_imap_command(ImapConnection& connection,
                                                          const Command& command) {
  auto tag = co_await connection.client->write_command(command, connection.wait_limit);
  if (!tag) co_return std::unexpected(map_imap_client_error(tag.error()));
  co_return std::move(*tag);
}

asio::awaitable<SyncResult<std::optional<Response>>> read_imap_command_responses(
    ImapConnection& connection, net::TimePoint end) {
  auto response = co_await connection.client->read_response_until(connection.wait_limit, end);
  if (response) co_return std::optional<Response>(std::move(*response));
  if (response.error().kind == ClientError::Kind::Closed) co_return std::optional<Response>();
  co_return std::unexpected(map_imap_client_error(response.error()));
}

Duration time_to_receive(std::uint64_t bytes, std::uint64_t rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(rate, 1))));
}

namespace {

// The reader's limits for the length of one command; the defaults again afterwards.
class CommandReaderLimits {
 public:
  CommandReaderLimits(ImapClient& client, std::size_t answer_bytes) : client_(client) {
    ReaderLimits limits;
    limits.max_response_bytes = answer_bytes;
    client_.set_limits(limits);
  }
  ~CommandReaderLimits() { client_.set_limits({}); }
  CommandReaderLimits(const CommandReaderLimits&) = delete;
  CommandReaderLimits& operator=(const CommandReaderLimits&) = delete;

 private:
  ImapClient& client_;
};

}  // namespace

asio::awaitable<SyncResult<void>> imap_command_exchange(ImapConnection& connection,
                                                        const Command& command,
                                                        const UntaggedHandler& on_untagged,
                                                        const CommandLimits& limits) {
  ImapClient& client = *connection.client;
  const CommandReaderLimits reader_limits(client, limits.answer_bytes);
  const auto rate = connection.slowest_rate;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline =
      started + 2 * connection.wait_limit + time_to_receive(limits.more_bytes, rate);
  const auto time_per_answer =
      2 * connection.wait_limit + time_to_receive(limits.answer_bytes, rate);
  auto answer_deadline = started + time_per_answer;
  const std::size_t most_answers = kSpareAnswers + limits.answers;
  auto tag = co_await run_imap_command(connection, command);
  if (!tag) co_return std::unexpected(tag.error());
  for (std::size_t answers = 0;; ++answers) {
    if (answers > most_answers) {
      // Whatever is still on its way belongs to this command: the connection can't go on.
      client.close();
      co_return std::unexpected(
          SyncError::of(FailureCode::Unreadable, std::string(kTooManyAnswers)));
    }
    auto next =
        co_await read_imap_command_responses(connection, std::min(deadline, answer_deadline));
    if (!next) {
      if (std::chrono::steady_clock::now() < std::min(deadline, answer_deadline)) {
        co_return std::unexpected(next.error());
      }
      // Time ran out in the middle of an answer: that answer won't end, whatever else there is.
      if (client.give_up_answer()) {
        co_return std::unexpected(
            SyncError::of(FailureCode::Unreadable, std::string(kAnswerNeverEnds)));
      }
      co_return std::unexpected(SyncError::of(FailureCode::TimedOut, std::string(kTookTooLong)));
    }
    answer_deadline = std::chrono::steady_clock::now() + time_per_answer;
    if (!*next)
      co_return std::unexpected(SyncError::of(FailureCode::Closed, std::string(kSessionEnded)));
    Response& response = **next;
    if (response.kind == Response::Kind::Tagged) {
      if (response.tag == *tag)
        co_return map_imap_error(response.name, response.code, response.text);
      continue;
    }
    if (response.kind == Response::Kind::Unreadable) {
      if (response.tag != *tag && limits.on_unreadable) {
        limits.on_unreadable(response);
        continue;
      }
      co_return std::unexpected(
          SyncError::of(FailureCode::Unreadable,
                        "the mail server sent a response Envelark can't read: " + response.text));
    }
    if (response.kind == Response::Kind::Untagged && response.is("BYE")) {
      co_return std::unexpected(classify_bye(response));
    }
    if (on_untagged) on_untagged(response);
  }
}

asio::awaitable<SyncResult<ImapConnection>> connect_imap(ServerAddress address,
                                                         std::string user_name, std::string secret,
                                                         bool password_sign_in,
                                                         ConnectOptions options) {
  if (address.starttls) {
    co_return std::unexpected(
        SyncError::refused("Envelark needs the mail server's encrypted port, usually 993."));
  }
  const auto unreachable = [&](const Failure& failure) {
    return std::unexpected(
        SyncError::of(failure.code(), "couldn't reach " + address.host + ": " + failure.detail())
            .at_host(address.host));
  };
  auto tcp = co_await net::connect_tcp(address.host, address.port, options.connect_limit);
  if (!tcp) co_return unreachable(tcp.error());
  // A connection that waits quietly for news (IDLE) would otherwise learn that its server is
  // gone only when it next speaks. Without the probes it still works, just less watchfully.
  (void)net::keep_alive(**tcp, kKeepAlive);
  std::unique_ptr<net::Stream> stream;
  if (address.implicit_tls) {
    if (!net::is_dns_name(address.host) && !net::is_ip_address(address.host)) {
      co_return unreachable(Failure(FailureCode::Offline, "bad host name"));
    }
    auto config = net::tls_client_config({options.extra_ca_file});
    if (!config) co_return unreachable(std::move(config.error()));
    auto tls = co_await net::tls_handshake(std::move(*tcp), std::move(*config), address.host,
                                           options.tls_limit);
    if (!tls) co_return unreachable(tls.error());
    stream = std::move(*tls);
  } else {
    stream = std::move(*tcp);
  }
  ImapConnection connection(std::make_unique<ImapClient>(std::move(stream)), options.wait_limit);
  connection.slowest_rate = options.slowest_rate;

  auto greeting = co_await connection.client->read_response(options.wait_limit);
  if (!greeting) co_return std::unexpected(map_imap_client_error(greeting.error()));
  auto greeted = judge_greeting(*greeting, password_sign_in);
  if (!greeted) co_return std::unexpected(greeted.error());
  // A server that greets with PREAUTH has signed the connection in already; a LOGIN now would
  // be refused for the wrong state and read as a bad password.
  if (*greeted == Greeting::SignInNext) {
    auto signed_in = co_await sign_in(*connection.client, std::move(user_name), std::move(secret),
                                      password_sign_in, options.wait_limit);
    if (!signed_in) co_return std::unexpected(signed_in.error());
  }

  std::vector<std::string> capabilities;
  const UntaggedHandler on_capability = [&](const Response& response) {
    if (!response.is("CAPABILITY")) return;
    for (const auto& value : response.data) {
      if (auto atom = value.string()) capabilities.emplace_back(*atom);
    }
  };
  auto listed = co_await imap_command_exchange(connection, Command("CAPABILITY"), on_capability);
  if (!listed) co_return std::unexpected(listed.error());
  const auto has = [&](std::string_view name) { return lists_capability(capabilities, name); };
  connection.gmail = has("X-GM-EXT-1");
  connection.supports_idle = has("IDLE");
  connection.supports_move = has("MOVE");
  if (!has("CONDSTORE")) {
    co_return std::unexpected(SyncError::refused(
        "This mail server is missing a feature Envelark needs to keep mail up to date."));
  }
  if (has("ID")) {
    const std::string parameters =
        "(" + quote_imap_string("name") + " " + quote_imap_string("Envelark") + " " +
        quote_imap_string("version") + " " + quote_imap_string(application_version()) + ")";
    auto introduced = co_await imap_command_exchange(connection, Command("ID").raw(parameters));
    if (!introduced) co_return std::unexpected(introduced.error());
  }
  co_return std::move(connection);
}

}  // namespace envelark::imap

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

// The silent end of a connection is found within 40 s of its last traffic. A connection that
// waits quietly for news (IDLE) would otherwise learn that its server is gone only when it next
// speaks.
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

// The greeting and the sign-in are done within the wait limit as a whole.
asio::awaitable<SyncResult<void>> within_wait_limit(asio::awaitable<SyncResult<void>> exchange,
                                                    Duration limit) {
  auto outcome = co_await net::with_timeout(std::move(exchange), limit);
  if (!outcome) co_return std::unexpected(stopped_answering());
  co_return std::move(*outcome);
}

// The sign-in commands skip answers they can't read, as they skip every other untagged answer.
CommandLimits sign_in_limits() {
  CommandLimits limits;
  limits.on_unreadable = [](Response&) {};
  return limits;
}

SyncResult<void> judge_login_completion(const Response& completion) {
  if (completion.is("OK")) return {};
  const auto failure = ClientError::completion(completion);
  if (!completion.is("NO") && !completion.is("BAD")) {
    return std::unexpected(SyncError::of(FailureCode::Unreadable, failure.description()));
  }
  if (auto judged = judge_response_code(failure.code, server_text_of(failure))) {
    return std::unexpected(std::move(*judged));
  }
  // A server busy or limiting connections says so in its words; any other refusal without a code
  // of its own is of the password.
  if (says_for_now(failure.description(), Refusal::SignIn)) {
    return std::unexpected(SyncError::other(server_text_of(failure)));
  }
  return std::unexpected(SyncError::needs_sign_in());
}

asio::awaitable<SyncResult<void>> login(ImapConnection& connection, const std::string& user_name,
                                        const std::string& secret) {
  const Command command = Command("LOGIN").string(user_name).string(secret);
  ExchangeHandlers handlers;
  handlers.on_end = judge_login_completion;
  co_return co_await imap_exchange(connection, &command, handlers, sign_in_limits());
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

SyncResult<void> judge_xoauth2_completion(const Response& completion) {
  if (completion.is("OK")) return {};
  const auto failure = ClientError::completion(completion);
  if (auto judged = judge_response_code(failure.code, server_text_of(failure))) {
    return std::unexpected(std::move(*judged));
  }
  // A refusal in the server's own words, without a code: some servers name the token's failure
  // only in their text.
  const std::string lowered = ascii_lower(failure.description());
  for (std::string_view words :
       {"authenticationfailed", "invalid credentials", "sasl authentication failed"}) {
    if (lowered.find(words) != std::string::npos)
      return std::unexpected(SyncError::needs_sign_in());
  }
  return std::unexpected(classify_server_text(server_text_of(failure)));
}

asio::awaitable<SyncResult<void>> authenticate_xoauth2(ImapConnection& connection,
                                                       const std::string& user_name,
                                                       const std::string& token) {
  std::optional<std::string> payload;  // the server's reason, sent as a challenge
  bool sasl_sent = false;
  ExchangeHandlers handlers;
  handlers.on_continuation = [&](const Response& challenge) -> SyncResult<std::string> {
    auto decoded = net::base64_decode(challenge.text);
    if (!decoded) {
      return std::unexpected(SyncError::of(FailureCode::Unreadable,
                                           "the mail server sent a challenge that isn't base64"));
    }
    if (decoded->empty() && !sasl_sent) {
      sasl_sent = true;
      return net::base64_encode(xoauth2_text(user_name, token));
    }
    // The empty answer ends the exchange; however it ends, the reason is this one.
    payload = std::move(*decoded);
    return std::string();
  };
  handlers.on_end = judge_xoauth2_completion;
  const Command command = Command("AUTHENTICATE").raw("XOAUTH2");
  auto done = co_await imap_exchange(connection, &command, handlers, sign_in_limits());
  if (!done && payload) co_return std::unexpected(judge_xoauth2_payload(*payload));
  co_return done;
}

asio::awaitable<SyncResult<void>> sign_in(ImapConnection& connection, const std::string& user_name,
                                          const std::string& secret, bool password_sign_in) {
  asio::awaitable<SyncResult<void>> exchange =
      password_sign_in ? login(connection, user_name, secret)
                       : authenticate_xoauth2(connection, user_name, secret);
  co_return co_await within_wait_limit(std::move(exchange), connection.wait_limit);
}

// The greeting, an exchange without a command.
asio::awaitable<SyncResult<Greeting>> read_greeting(ImapConnection& connection,
                                                    bool password_sign_in) {
  Greeting greeting = Greeting::SignInNext;
  ExchangeHandlers handlers;
  handlers.on_end = [&](const Response& first) -> SyncResult<void> {
    auto judged = judge_greeting(first, password_sign_in);
    if (!judged) return std::unexpected(std::move(judged.error()));
    greeting = *judged;
    return {};
  };
  auto read = co_await within_wait_limit(imap_exchange(connection, nullptr, handlers),
                                         connection.wait_limit);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return greeting;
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
  if (response.error().kind == ClientError::Kind::Ended) co_return std::optional<Response>();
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

// Whether a response moves the running command on, and so restarts the time for its next
// answer: a continuation request, or an answer it asked for. A completion of another tag doesn't.
bool moves_command_on(const Response& response, const CommandLimits& limits) {
  switch (response.kind) {
    case Response::Kind::Continuation: return true;
    case Response::Kind::Tagged: return false;
    case Response::Kind::Untagged:
    case Response::Kind::Unreadable: break;
  }
  return limits.asked_for ? limits.asked_for(response) : !response.is_status();
}

}  // namespace

asio::awaitable<SyncResult<void>> imap_exchange(ImapConnection& connection, const Command* command,
                                                const ExchangeHandlers& handlers,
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
  std::optional<std::string> tag;
  if (command) {
    auto sent = co_await run_imap_command(connection, *command);
    if (!sent) co_return std::unexpected(sent.error());
    tag = std::move(*sent);
  }
  for (std::size_t answers = 0;; ++answers) {
    if (answers > most_answers) {
      // Whatever is still on its way belongs to this command: the connection can't go on.
      client.close();
      co_return std::unexpected(
          SyncError::of(FailureCode::Unreadable, std::string(kTooManyAnswers)));
    }
    auto next =
        co_await read_imap_command_responses(connection, std::min(deadline, answer_deadline));
    const auto now = std::chrono::steady_clock::now();
    if (!next) {
      if (now < std::min(deadline, answer_deadline)) co_return std::unexpected(next.error());
      // Time ran out in the middle of an answer: that answer won't end, whatever else there is.
      if (client.give_up_answer(kAnswerNeverEnds)) {
        co_return std::unexpected(
            SyncError::of(FailureCode::Unreadable, std::string(kAnswerNeverEnds)));
      }
      // The command's own time, or an answer's time without any of what the command asked for.
      const std::string_view said = now >= deadline ? kTookTooLong : kStoppedAnswering;
      co_return std::unexpected(SyncError::of(FailureCode::TimedOut, std::string(said)));
    }
    if (!*next)
      co_return std::unexpected(SyncError::of(FailureCode::Closed, std::string(kSessionEnded)));
    Response& response = **next;
    if (!tag) co_return handlers.on_end ? handlers.on_end(response) : SyncResult<void>{};
    // Before the handlers, which may take the answer apart.
    if (moves_command_on(response, limits)) answer_deadline = now + time_per_answer;
    if (response.kind == Response::Kind::Tagged) {
      if (response.tag != *tag) continue;
      if (handlers.on_end) co_return handlers.on_end(response);
      co_return map_imap_error(response.name, response.code, response.text);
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
    if (response.kind == Response::Kind::Continuation && handlers.on_continuation) {
      auto answer = handlers.on_continuation(response);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      auto written = co_await client.write_line(*answer, connection.wait_limit);
      if (!written) co_return std::unexpected(map_imap_client_error(written.error()));
      continue;
    }
    if (handlers.on_untagged) handlers.on_untagged(response);
  }
}

asio::awaitable<SyncResult<void>> imap_command_exchange(ImapConnection& connection,
                                                        const Command& command,
                                                        const UntaggedHandler& on_untagged,
                                                        const CommandLimits& limits) {
  // A named value: g++ 12 destroys a temporary of a co_await expression twice.
  const ExchangeHandlers handlers{on_untagged, {}, {}};
  co_return co_await imap_exchange(connection, &command, handlers, limits);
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
  net::StreamOpening opening{address.host,          address.port,      {},
                             options.connect_limit, options.tls_limit, kKeepAlive};
  if (address.implicit_tls) {
    auto config = net::tls_client_config({options.extra_ca_file});
    if (!config) co_return unreachable(std::move(config.error()));
    opening.tls = std::move(*config);
  }
  auto stream = co_await net::open_stream(opening);
  if (!stream) co_return unreachable(stream.error());
  ImapConnection connection(std::make_unique<ImapClient>(std::move(*stream)), options.wait_limit);
  connection.slowest_rate = options.slowest_rate;

  auto greeted = co_await read_greeting(connection, password_sign_in);
  if (!greeted) co_return std::unexpected(greeted.error());
  // A server that greets with PREAUTH has signed the connection in already; a LOGIN now would
  // be refused for the wrong state and read as a bad password.
  if (*greeted == Greeting::SignInNext) {
    auto signed_in = co_await sign_in(connection, user_name, secret, password_sign_in);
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

// The JMAP provider's connection and failures: opening an account's JMAP session with a bearer
// token, the raw method call for requests the program writes itself, and the failure kinds with
// their turning into the sync engine's SyncError.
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

// The failure of a JMAP operation, in one of five forms.
class JmapErrorKind {
 public:
  enum class Form : std::uint8_t {
    ClientFailure,  // a request through the JMAP client failed; carries that failure
    SignInNeeded,
    StartOver,  // what the account remembers of the server no longer holds
    Refused,    // a final no, with a reason
    Temporary,  // may work later, with a text
  };

  static JmapErrorKind client(JmapClientFailure failure);
  static JmapErrorKind sign_in_needed() { return JmapErrorKind(Form::SignInNeeded, {}); }
  static JmapErrorKind start_over() { return JmapErrorKind(Form::StartOver, {}); }
  static JmapErrorKind refused(std::string reason) {
    return JmapErrorKind(Form::Refused, std::move(reason));
  }
  // `code` says what passes: the server busy, the mailbox full, the network; Other when nothing
  // more is known.
  static JmapErrorKind temporary(std::string text, FailureCode code = FailureCode::Other) {
    JmapErrorKind kind(Form::Temporary, std::move(text));
    kind.code_ = code;
    return kind;
  }

  Form form() const { return form_; }
  // Refused: the reason; Temporary: the text; ClientFailure: the failure's display text.
  const std::string& text() const { return text_; }
  // The client failure, for the ClientFailure form only.
  const JmapClientFailure* client_failure() const { return failure_ ? &*failure_ : nullptr; }
  // The failure as the layers above judge it, by the form and its codes.
  Failure failure() const;

 private:
  JmapErrorKind(Form form, std::string text) : form_(form), text_(std::move(text)) {}
  Form form_;
  std::string text_;
  FailureCode code_ = FailureCode::Other;  // Temporary only
  std::optional<JmapClientFailure> failure_;
};

template <class T>
using JmapResult = std::expected<T, JmapErrorKind>;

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
// NeedsSignIn, an unreachable server Other with "Transport error: {}", a sign-in without a
// mail account Refused.
asio::awaitable<provider::SyncResult<JmapProvider>> connect_jmap(JmapSettings settings,
                                                                 std::string token);

// One raw request: {"methodCalls": calls, "using": using_} POSTed to the session's apiUrl.
// `calls` is the JSON text of the array of invocations. Success is "methodResponses" as the
// server sent it (empty when the reply has none). 401 is SignInNeeded; transport, status, reply
// and method failures are Temporary, except the method errors "requestTooLarge" and
// "invalidArguments", which the same request would meet again: those are Refused.
asio::awaitable<JmapResult<std::vector<core::json::Value>>> jmap_call(
    JmapProvider& provider, std::vector<std::string> using_, std::string calls);

// A client failure as the sync engine must see it: SignInNeeded for a 401 in any of its three
// forms, StartOver for "cannotCalculateChanges" and "anchorNotFound", else the failure.
JmapErrorKind classify_jmap_error(JmapClientFailure failure);

// The sync engine's failure for a JMAP failure (a client failure is Other with its text).
provider::SyncError jmap_error_into(JmapErrorKind kind);

// classify_jmap_error, then jmap_error_into.
provider::SyncError client_failure_into(JmapClientFailure failure);

}  // namespace envelark::jmap

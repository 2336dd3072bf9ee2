// Requests from outside the window: a second start's command line, this start's own, mail links
// and the program's own activation URLs ("envelark://archive/42?k=KEY"), turned into parked
// requests for the page or into direct actions on a conversation.
//
// Everything here runs on the main thread; the parsers are pure and run anywhere.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/call.h"
#include "app/pending.h"

namespace envelark::store {
struct MessageDetail;
}  // namespace envelark::store

namespace envelark::app {

class App;
struct Toasts;

// Whether a sign-in code found in the message may be offered (the reader's card, the
// notification's button, its copy action): only from mail the safety verdict doesn't flag,
// since a code in suspicious mail is how people are talked into handing one over.
bool offers_one_time_code(const store::MessageDetail& message);

// What an activation URL asks for. Every keyed action names a conversation.
struct OpenAction {};  // "envelark://open": bring the window up
struct OpenConversationAction {
  std::int64_t id;
};
struct ArchiveAction {
  std::int64_t id;
};
struct MarkReadAction {
  std::int64_t id;
};
struct CopyCodeAction {
  std::int64_t id;
};
using ActivationAction =
    std::variant<OpenAction, OpenConversationAction, ArchiveAction, MarkReadAction, CopyCodeAction>;

// An "envelark:" URL taken apart as a browser would take apart a URL of a scheme it doesn't
// know: the host kept as written, the path's "." and ".." pieces applied.
struct ActivationUrl {
  std::string host;
  std::vector<std::string> pieces;  // the path's non-empty pieces
  std::string query;                // empty when there is none
};
std::optional<ActivationUrl> split_activation_url(std::string_view text);

// None unless `text` is an envelark URL whose action is allowed; every action on a conversation
// needs `key` (never empty) as the query's "k".
std::optional<ActivationAction> parse_activation_url(std::string_view text, std::string_view key);

// A signed 64-bit decimal: one optional sign, then digits only.
std::optional<std::int64_t> parse_id(std::string_view text);

// True when some pair of the form-encoded `query` is named exactly "k" with exactly `key`.
bool action_key_matches(std::string_view query, std::string_view key);

// The mail actions and the code finder that activation uses, built by other parts of the
// program; start-up places the real ones in the managed state. Each failure is a sentence for
// the user.
class ActivationActions {
 public:
  virtual ~ActivationActions() = default;
  // Moves the conversation from the inbox to the account's archive.
  virtual std::expected<void, std::string> archive(std::int64_t conversation_id) = 0;
  virtual std::expected<void, std::string> mark_read(std::int64_t conversation_id) = 0;
  struct Code {
    std::string shown, copied;
  };
  virtual std::optional<Code> find_one_time_code(std::string_view subject,
                                                 std::string_view text) = 0;
};

// The single-instance callback: `arguments` are the second start's, program path first.
void on_second_instance(App& app, const std::vector<std::string>& arguments);
// This start's own mail link or activation URL; never shows the window by itself.
void handle_launch_arguments(App& app, const std::vector<std::string>& arguments);

// An activation URL from a notification's button: carried out when parse_activation_url
// allows it with the install's key, else ignored.
void handle_activation_url(App& app, std::string_view url);
void perform_activation(App& app, const ActivationAction& action);
void request_compose(App& app, ComposeRequest request);

// set_open_conversation {id: optional integer}: the conversation the page shows, for the
// notifications.
std::string set_open_conversation(const Call& call, Toasts& toasts);

}  // namespace envelark::app

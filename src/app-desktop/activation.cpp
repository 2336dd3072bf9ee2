// Turning command lines and activation URLs into parked requests and actions.
#include "app-desktop/activation.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "app-desktop/desktop.h"
#include "app-desktop/launch.h"
#include "app-desktop/toasts.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "mail-core/json.h"
#include "mail-core/unsubscribe.h"
#include "mail-store/lookups.h"
#include "mail-store/message_detail.h"
#include "net/url.h"

namespace envelark::app {

namespace {

// Turns command lines and activation URLs into effects on the running program. Arguments are
// scanned for a mail link, then for an activation URL; a mail link becomes a parked compose
// request, a URL is parsed into an action and carried out. Opening a conversation or composing
// shows the window, parks the request and raises an event, while archive, read and copy work on
// the store or clipboard without the window. The shared states are looked up in the app at the
// time of use, and most paths carry on when one is absent. The parsers need no app at all.
constexpr std::string_view kCodeGone = "That code isn't available any more.";
constexpr std::string_view kCodeFromFlaggedMail =
    "This email might not be safe, so its code isn't copied.";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A path piece a browser reads as "." or "..", in any of their spellings.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); the range check leaves other characters as
  // they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}
bool is_dot(std::string_view piece) {
  std::string lower = lower_ascii(piece);
  return lower == "." || lower == "%2e";
}
bool is_dot_dot(std::string_view piece) {
  std::string lower = lower_ascii(piece);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The code points a host of a scheme without its own rules may not hold.
bool forbidden_in_host(char c) {
  // A ':' is refused here because the port has been cut off by then: "a:b:80" leaves "a:b", which
  // is no host.
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

std::optional<ComposeRequest> compose_request_from(const std::string& argument) {
  auto message = core::mailto_to_message(argument);
  if (!message) return std::nullopt;
  return ComposeRequest{std::move(message->to), std::move(message->cc), std::move(message->bcc),
                        std::move(message->subject), std::move(message->body)};
}

// Steps 1 and 2 of a command line: a mail link wins over an activation URL. True when either
// was there (a refused URL included).
bool handle_request_arguments(App& app, const std::vector<std::string>& arguments) {
  // Starts at 1 to skip the program path. The whole list is searched for a mail link before any
  // URL is looked for, so a link wins even when it comes second.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (auto request = compose_request_from(arguments[i])) {
      request_compose(app, std::move(*request));
      return true;
    }
  }
  auto url = find_activation_url(arguments);
  if (!url) return false;
  handle_activation_url(app, *url);
  return true;
}

// Event payloads are JSON text, so a sentence has to be quoted and escaped before it is sent.
void emit_mail_notice(App& app, std::string_view text) {
  app.emit("mail-notice", core::json::quote(text));
}

std::shared_ptr<ActivationActions> actions_of(App& app) {
  return app.states().find<ActivationActions>();
}

// After an archive or mark-read: the action's own sentence when it failed, else "mail-changed"
// for the conversation's account.
void emit_mail_changed(App& app, std::int64_t conversation_id,
                       const std::expected<void, std::string>& outcome) {
  // Stays empty when the lookup finds no account or throws; a successful action then raises no
  // event.
  std::optional<std::int64_t> account;
  if (std::shared_ptr<AppState> state = app.states().find<AppState>()) {
    // The writer is held for this block only, so it is free again before an event is emitted.
    auto writer = state->writer->lock();
    try {
      account = store::get_conversation_account(*writer, conversation_id);
    } catch (const std::exception&) {
    }
  }
  if (!outcome)
    emit_mail_notice(app, outcome.error());
  else if (account)
    app.emit("mail-changed", std::to_string(*account));
}

std::expected<void, std::string> not_wired() {
  return std::unexpected(std::string(kNotAvailableYet));
}

// Finds the code afresh in the conversation's last message instead of taking it from the URL.
// Success is silent; the other endings each raise one notice.
void copy_code(App& app, std::int64_t conversation_id) {
  std::vector<store::MessageDetail> messages;
  if (std::shared_ptr<AppState> state = app.states().find<AppState>()) {
    auto writer = state->writer->lock();
    try {
      messages = store::read_conversation(*writer, conversation_id);
    } catch (const std::exception&) {
      // A failed read ends like an unknown conversation, with the notice that the code is gone.
      messages.clear();
    }
  }
  std::shared_ptr<ActivationActions> actions = actions_of(app);
  std::optional<ActivationActions::Code> code;
  // The emptiness test must come first, as back() on an empty vector is undefined. Only the newest
  // message's verdict counts.
  const bool flagged = !messages.empty() && !offers_one_time_code(messages.back());
  if (flagged) {
    emit_mail_notice(app, kCodeFromFlaggedMail);
    return;
  }
  if (!messages.empty() && actions) {
    const store::MessageDetail& newest = messages.back();
    // A missing, empty or all-whitespace body counts as blank, so the snippet is searched instead;
    // '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
    const bool blank = !newest.body_text ||
                       std::all_of(newest.body_text->begin(), newest.body_text->end(),
                                   [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
    code = actions->find_one_time_code(newest.subject, blank ? newest.snippet : *newest.body_text);
  }
  // Reached with no code when there were no messages, no actions are placed, or the finder found
  // nothing.
  if (!code) {
    emit_mail_notice(app, kCodeGone);
    return;
  }
  std::shared_ptr<DesktopState> desktop = app.states().find<DesktopState>();
  std::expected<void, std::string> copied =
      desktop && desktop->copy_text ? desktop->copy_text(code->copied)
                                    : std::unexpected(std::string("the clipboard is in use"));
  if (!copied) emit_mail_notice(app, copied.error());
}

}  // namespace

// A message without a verdict passes; a verdict of any tier but Clean does not.
bool offers_one_time_code(const store::MessageDetail& message) {
  return !message.safety || message.safety->tier == store::SafetyTier::Clean;
}

std::optional<ActivationUrl> split_activation_url(std::string_view text) {
  // As a browser does: the ends' spaces and controls go, tabs and line ends anywhere too.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The views below point into this copy, so it must stay unchanged until the parts are copied
  // out.
  std::string url;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') url += c;

  std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!is_ascii_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(c | (is_ascii_alpha(c) ? 0x20 : 0));
  }
  // The scheme was lower-cased, so "ENVELARK" passes. With fewer than two characters after the
  // colon the comparison is simply unequal.
  if (scheme != "envelark" || url.compare(colon + 1, 2, "//") != 0) return std::nullopt;

  std::size_t start = colon + 3;
  std::size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string_view authority = std::string_view(url).substr(start, authority_end - start);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A colon with a ']' after it lies inside a bracketed address such as "[::1]" and doesn't start
  // a port.
  if (std::size_t port = authority.rfind(':');
      port != std::string_view::npos && authority.find(']', port) == std::string_view::npos) {
    std::string_view digits = authority.substr(port + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    // Leading zeros don't count, so "00080" is fine. The limit of five digits is tested before
    // std::stoul, which therefore can't overflow; "99999" then fails the range test.
    std::size_t first = digits.find_first_not_of('0');
    if (first != std::string_view::npos &&
        (digits.size() - first > 5 || std::stoul(std::string(digits.substr(first))) > 65535))
      return std::nullopt;
    host = authority.substr(0, port);
  }
  if (host.empty()) return std::nullopt;
  if (!host.starts_with('[') && std::any_of(host.begin(), host.end(), forbidden_in_host))
    return std::nullopt;

  ActivationUrl out;
  out.host = std::string(host);
  std::size_t path_end = url.find_first_of("?#", authority_end);
  if (path_end == std::string::npos) path_end = url.size();
  std::string_view path = std::string_view(url).substr(authority_end, path_end - authority_end);
  std::vector<std::string> pieces;
  // Each round begins at a "/". "/x/../42" adds "x", removes it again and adds "42"; a ".." with
  // nothing before it is ignored.
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    std::size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (is_dot_dot(piece)) {
      if (!pieces.empty()) pieces.pop_back();
    } else if (!is_dot(piece) && !piece.empty()) {
      pieces.emplace_back(piece);
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  out.pieces = std::move(pieces);
  // When the path ended at "#" there is no query, so a key placed in the fragment is never seen.
  if (path_end < url.size() && url[path_end] == '?') {
    std::size_t fragment = url.find('#', path_end);
    out.query = url.substr(path_end + 1,
                           (fragment == std::string::npos ? url.size() : fragment) - path_end - 1);
  }
  return out;
}

std::optional<std::int64_t> parse_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Gathered as a negative number, whose range reaches one further.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before multiplying. After 922337203685477580 a digit 8 still fits, since
    // the bound is that same number negated, but a 9 moves the bound to -922337203685477579 and is
    // refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The lowest value has no positive counterpart, so "9223372036854775808" without a minus is
  // refused rather than negated.
  if (value == kMin) return std::nullopt;
  return -value;
}

// Names and values are compared after form decoding, so "%30" matches "0" and "+" counts as a
// space. An earlier "k" with another value does no harm.
bool action_key_matches(std::string_view query, std::string_view key) {
  for (const auto& [name, value] : net::parse_form(query))
    if (name == "k" && value == key) return true;
  return false;
}

std::optional<ActivationAction> parse_activation_url(std::string_view text, std::string_view key) {
  auto url = split_activation_url(text);
  if (!url) return std::nullopt;
  // Without a path only "open" means anything, and it is settled before the key is looked at.
  if (url->pieces.empty()) {
    if (url->host == "open") return OpenAction{};
    return std::nullopt;
  }
  if (url->pieces.size() > 1) return std::nullopt;
  auto id = parse_id(url->pieces.front());
  // The empty key is ruled out before matching, because it would equal the value in "k=".
  if (!id || key.empty() || !action_key_matches(url->query, key)) return std::nullopt;
  if (url->host == "open") return OpenConversationAction{*id};
  if (url->host == "archive") return ArchiveAction{*id};
  if (url->host == "read") return MarkReadAction{*id};
  if (url->host == "copy") return CopyCodeAction{*id};
  return std::nullopt;
}

void on_second_instance(App& app, const std::vector<std::string>& arguments) {
  // The count leaves out the program path; the emptiness test keeps the unsigned subtraction from
  // wrapping.
  std::fprintf(stderr, "envelark: a second start handed over %zu arguments\n",
               arguments.empty() ? 0 : arguments.size() - 1);
  if (handle_request_arguments(app, arguments)) return;
  // The std::min keeps the start of the search within an empty list.
  if (std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end(),
                "--background") != arguments.end())
    return;
  show_main_window(app);
}

void handle_launch_arguments(App& app, const std::vector<std::string>& arguments) {
  handle_request_arguments(app, arguments);
}

void handle_activation_url(App& app, std::string_view url) {
  std::shared_ptr<Toasts> toasts = app.states().find<Toasts>();
  // A refused URL does nothing at all, not even bring the window up.
  if (auto action = parse_activation_url(url, toasts ? toasts->action_key : ""))
    perform_activation(app, *action);
}

void perform_activation(App& app, const ActivationAction& action) {
  if (std::holds_alternative<OpenAction>(action)) {
    show_main_window(app);
  } else if (auto* open = std::get_if<OpenConversationAction>(&action)) {
    show_main_window(app);
    // Parked before the event goes out, so a page that reacts to it finds the id waiting. A newer
    // id replaces one not yet taken.
    if (std::shared_ptr<PendingOpen> pending = app.states().find<PendingOpen>())
      *pending->slot.lock() = open->id;
    app.emit("open-conversation", std::to_string(open->id));
  } else if (auto* archive = std::get_if<ArchiveAction>(&action)) {
    std::shared_ptr<ActivationActions> actions = actions_of(app);
    // The action runs while the arguments are evaluated, before emit_mail_changed locks the
    // writer, so an action may take that lock itself.
    emit_mail_changed(app, archive->id, actions ? actions->archive(archive->id) : not_wired());
  } else if (auto* read = std::get_if<MarkReadAction>(&action)) {
    std::shared_ptr<ActivationActions> actions = actions_of(app);
    emit_mail_changed(app, read->id, actions ? actions->mark_read(read->id) : not_wired());
  } else if (auto* copy = std::get_if<CopyCodeAction>(&action)) {
    copy_code(app, copy->id);
  }
}

void request_compose(App& app, ComposeRequest request) {
  show_main_window(app);
  if (std::shared_ptr<PendingCompose> pending = app.states().find<PendingCompose>())
    *pending->slot.lock() = std::move(request);
  // The payload is null because the request itself waits in the slot.
  app.emit("compose-requested", "null");
}

std::string set_open_conversation(const Call& call, Toasts& toasts) {
  // A null or absent id clears the slot. It is stored before the refresh is sent, so the refresh
  // can't be handled with the previous id.
  std::optional<std::int64_t> id = read_optional_integer_argument(call, "id");
  *toasts.open_conversation.lock() = id;
  send_to_toasts(call.app(), Refresh{});
  return reply_null();
}

}  // namespace envelark::app

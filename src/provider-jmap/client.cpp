// The JMAP client on the shared HTTP client and the project's JSON reader.
#include "provider-jmap/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "net/url.h"
#include "provider-jmap/method_args.h"

namespace envelark::jmap {

namespace json = core::json;

namespace {

// Nesting limit for the JSON parsed in this client: sessions, method replies and problem
// documents.
constexpr std::size_t kMaxDepth = 64;

// Changes only A to Z, whatever the locale; bytes of non-ASCII characters pass through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Null both when the member is absent and when it is not a string. The pointer leads into object,
// so it must not be used after object is moved or destroyed.
const std::string* string_member(const json::Value& object, std::string_view name) {
  const json::Value* value = json::find(object, name).value;
  return value != nullptr ? value->string() : nullptr;
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view name) {
  const json::Value* value = json::find(object, name).value;
  if (value == nullptr) return std::nullopt;
  // Only a value the reader stored as an unsigned integer counts; a string such as "50" gives
  // none, as an absent member does.
  if (const auto* number = std::get_if<std::uint64_t>(&value->value)) return *number;
  return std::nullopt;
}

}  // namespace

JmapClientFailure transport_failure(const net::HttpFailure& http) {
  Failure failure(http.code(), "Transport error: " + http.detail());
  // The host is carried over separately, since the new Failure is built from only the code and the
  // text.
  failure.at_host(http.host());
  return {std::move(failure)};
}

JmapClientFailure transport_failure(std::string text) {
  return {Failure(FailureCode::Other, "Transport error: " + text)};
}

JmapClientFailure unreadable_reply(std::string text) {
  return {Failure(FailureCode::Unreadable, "Parse error: " + text)};
}

JmapClientFailure internal_failure(std::string text) {
  return {Failure(FailureCode::Unreadable, "Internal error: " + text)};
}

// Builds the text from the error's type and description: "overQuota" with "mailbox full" becomes
// "Request failed: overQuota: mailbox full" with the code QuotaFull. Without a type, the text
// starts from "unknown method error" and the protocol code is empty.
JmapClientFailure method_failure(const json::Value& arguments) {
  std::string type;
  std::string text = "unknown method error";
  if (const std::string* named = string_member(arguments, "type")) {
    type = *named;
    text = *named;
  }
  if (const std::string* description = string_member(arguments, "description")) {
    text += ": " + *description;
  }
  // Worked out before the return, where type is moved into the failure.
  const FailureCode code = method_error_code(type);
  return {Failure(code, "Request failed: " + text, std::move(type)),
          JmapClientFailure::Answer::Method};
}

// A type not named here, the empty one included, is Other. Reset marks the errors where the old
// state or anchor is of no more use to the server.
FailureCode method_error_code(std::string_view type) {
  if (type == "cannotCalculateChanges" || type == "anchorNotFound") return FailureCode::Reset;
  if (type == "overQuota") return FailureCode::QuotaFull;
  if (type == "serverUnavailable" || type == "rateLimit") return FailureCode::Busy;
  return FailureCode::Other;
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // In UTF-8, bytes of the form 10xxxxxx continue a character, so only the others are counted
    // and the cut falls before a whole character. With count 2, "añb" is the bytes a, C3, B1, b:
    // the count reaches 2 at C3, and the cut comes at b, giving "añ".
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, at));
      ++seen;
    }
  }
  return std::string(text);
}

std::string status_text(int status) { return net::http_status_text(status); }

namespace {

// A refusal by an HTTP status, which decides only a sign-in needed and a server busy; the status
// is the protocol code.
Failure status_refusal(int status, std::string detail) {
  const Failure judged = net::http_status_failure(status, {});
  // Other statuses keep their protocol code but get the general code Other, so callers don't act
  // on a finer meaning than these two.
  const bool decides =
      judged.code() == FailureCode::SignInNeeded || judged.code() == FailureCode::Busy;
  return Failure(decides ? judged.code() : FailureCode::Other, std::move(detail),
                 judged.protocol_code());
}

}  // namespace

// Prefers a problem document in the body, as it says more than the status line. If the type
// differs, or the body doesn't parse to an object, the HTTP status alone makes the failure.
JmapClientFailure refusal_of(const net::HttpResponse& response) {
  const std::string* type = response.header("content-type");
  // Compared as a lower-case prefix, so parameters after the type, such as a charset, don't
  // matter.
  if (type != nullptr && lower_ascii(*type).starts_with("application/problem+json")) {
    auto parsed = json::parse(response.body, kMaxDepth);
    if (parsed && parsed->object() != nullptr) {
      const std::string* detail = string_member(*parsed, "detail");
      const std::string* title = string_member(*parsed, "title");
      const std::string* kind = string_member(*parsed, "type");
      // The most specific text wins: detail, then title, then type, and the status text only when
      // none of them is a string.
      std::string text = "Request failed: " + (detail  ? *detail
                                               : title ? *title
                                               : kind  ? *kind
                                                       : status_text(response.status));
      if (auto status = unsigned_member(*parsed, "status")) {
        // The document's own status is used here, not that of the response. It is capped at 999
        // while still 64 bits wide, since a huge value would not survive the cast to int.
        return {status_refusal(static_cast<int>(std::min<std::uint64_t>(*status, 999)),
                               std::move(text))};
      }
      return {Failure(FailureCode::Other, std::move(text))};
    }
  }
  // Only this path marks the failure as Answer::Status and hands on the raw HTTP status; failures
  // built from a problem document carry neither.
  return {status_refusal(response.status, "Server failed: " + status_text(response.status)),
          JmapClientFailure::Answer::Status, response.status};
}

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "type/subtype" of RFC 9110 tokens, nothing else: a media type never carries a header along.
bool is_plain_media_type(std::string_view type) {
  const auto slash = type.find('/');
  // Both sides of the slash must be non-empty. A second slash, a space or a semicolon is no token
  // character, so "text/plain; charset=utf-8" fails the check below.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  return std::ranges::all_of(type.substr(0, slash), is_token_char) &&
         std::ranges::all_of(type.substr(slash + 1), is_token_char);
}

}  // namespace

bool token_may_go(std::string_view url, std::string_view host, bool allow_plain_loopback) {
  const auto parsed = net::parse_url(url);
  // An address with user information is turned down whole, so the host compared below is never
  // preceded by a name that merely looks like one.
  if (!parsed || !parsed->host || parsed->userinfo) return false;
  const bool loopback_test =
      allow_plain_loopback && parsed->scheme == "http" && *parsed->host == "127.0.0.1";
  if (parsed->scheme != "https" && !loopback_test) return false;
  // An exact comparison, so host has to come in the spelling parse_url yields; the client passes
  // it in lower case.
  return *parsed->host == host;
}

bool JmapSession::has_capability(std::string_view id) const {
  return std::ranges::find(capabilities, id) != capabilities.end();
}

std::string trusted_host_of(std::string_view base_url) {
  std::string_view rest = base_url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
  }
  // Cuts at the first colon or slash, so "mail:8443/jmap" gives "mail". With neither, the whole
  // rest is the host.
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

std::string resolve_reference(std::string_view base, std::string_view reference) {
  const auto parsed_reference = net::parse_url(reference);
  // A reference that parses as a URL by itself is absolute and is returned unchanged.
  if (parsed_reference) return std::string(reference);
  const auto parsed = net::parse_url(base);
  // Without a usable base the reference is returned as it came; fetch_session then judges it like
  // any other address.
  if (!parsed || !parsed->host) return std::string(reference);
  std::string origin = parsed->scheme + "://";
  if (parsed->userinfo) origin += *parsed->userinfo + "@";
  origin += *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  // Has to be tested before the single slash, which would match too. Such a reference names its
  // own host and takes only the scheme from the base.
  if (reference.starts_with("//")) return parsed->scheme + ":" + std::string(reference);
  if (reference.starts_with("/")) return origin + std::string(reference);
  // Relative to the base's folder; templates never climb with "..", so no dot segments here.
  std::string folder = parsed->path.substr(0, parsed->path.rfind('/') + 1);
  // With the base path "/jmap/session" the folder is "/jmap/", and the reference "api" ends as
  // "/jmap/api" on the same origin. A path without a slash makes rfind return npos, which plus 1
  // is 0, so the folder comes out empty and the root is used.
  if (folder.empty()) folder = "/";
  return origin + folder + std::string(reference);
}

// Copies the text between placeholders and replaces each {name} by its encoded value:
// "/d/{accountId}/x" with accountId "a1" gives "/d/a1/x". A name missing from values is replaced
// by nothing.
std::string expand_template(std::string_view url_template,
                            const std::map<std::string, std::string>& values) {
  std::string out;
  std::size_t at = 0;
  while (at < url_template.size()) {
    const auto open = url_template.find('{', at);
    const auto close = open == std::string_view::npos ? open : url_template.find('}', open);
    // Also true when there is no opening brace, as close then takes npos from open. The rest, an
    // unclosed brace included, is copied as it is.
    if (close == std::string_view::npos) {
      out += url_template.substr(at);
      break;
    }
    out += url_template.substr(at, open - at);
    const auto found = values.find(std::string(url_template.substr(open + 1, close - open - 1)));
    if (found != values.end()) {
      // Percent-encoded, but a list keeps its commas, as servers read them.
      std::string encoded = net::percent_encode(found->second);
      // Only commas of the value itself are restored: a "%2C" already written in the value has its
      // percent sign encoded to "%252C", which this search doesn't match.
      for (auto comma = encoded.find("%2C"); comma != std::string::npos;
           comma = encoded.find("%2C", comma)) {
        encoded.replace(comma, 3, ",");
      }
      out += encoded;
    }
    at = close + 1;
  }
  return out;
}

// Needs apiUrl and an object of capabilities; other members may be missing and leave their fields
// at the default. Relative URLs are resolved against session_url. The strings are copied out
// first, and the parsed document moves into the session at the end.
std::expected<JmapSession, std::string> read_session(std::string_view text,
                                                     std::string_view session_url) {
  auto parsed = json::parse(text, kMaxDepth);
  if (!parsed) return std::unexpected("the session is not JSON");
  if (parsed->object() == nullptr) return std::unexpected("the session is not an object");
  JmapSession session;
  session.url = std::string(session_url);
  const std::string* api = string_member(*parsed, "apiUrl");
  if (api == nullptr || api->empty()) return std::unexpected("the session has no apiUrl");
  session.api_url = resolve_reference(session_url, *api);
  if (const std::string* download = string_member(*parsed, "downloadUrl")) {
    session.download_url = resolve_reference(session_url, *download);
  }
  if (const std::string* upload = string_member(*parsed, "uploadUrl")) {
    session.upload_url = resolve_reference(session_url, *upload);
  }
  if (const std::string* events = string_member(*parsed, "eventSourceUrl")) {
    // An empty value stays empty instead of resolving to the folder of the session address, so
    // that it still reads as no event source.
    if (!events->empty()) session.event_source_url = resolve_reference(session_url, *events);
  }
  if (const std::string* user = string_member(*parsed, "username")) session.username = *user;
  if (const std::string* state = string_member(*parsed, "state")) session.state = *state;
  if (const json::Value* primary = json::find(*parsed, "primaryAccounts").value) {
    const json::Value::Object* members = primary->object();
    // A null primaryAccounts counts as absent, while any other non-object makes the session
    // unreadable. Entries whose id is not a string are skipped.
    if (members == nullptr && !primary->is_null()) {
      return std::unexpected("the session's primaryAccounts is not an object");
    }
    if (members != nullptr) {
      for (const json::Member& member : *members) {
        if (const std::string* id = member.value.string()) {
          session.primary_accounts.emplace(member.name, *id);
        }
      }
    }
  }
  const json::Value* capabilities = json::find(*parsed, "capabilities").value;
  if (capabilities == nullptr || capabilities->object() == nullptr) {
    return std::unexpected("the session has no capabilities");
  }
  for (const json::Member& member : *capabilities->object()) {
    // Only the names are kept here, which is what has_capability looks through; the values remain
    // reachable in the stored document.
    session.capabilities.push_back(member.name);
  }
  if (const json::Value* core = json::find(*capabilities, kCoreCapability).value) {
    // A limit that is missing or not an unsigned number becomes 0, so 0 has to be read as not
    // stated and not as a limit of nothing.
    session.max_size_upload = unsigned_member(*core, "maxSizeUpload").value_or(0);
    session.max_calls_in_request = unsigned_member(*core, "maxCallsInRequest").value_or(0);
    session.max_objects_in_get = unsigned_member(*core, "maxObjectsInGet").value_or(0);
    session.max_objects_in_set = unsigned_member(*core, "maxObjectsInSet").value_or(0);
    session.max_size_request = unsigned_member(*core, "maxSizeRequest").value_or(0);
  }
  // Must stay last: the pointers used above, such as api and capabilities, lead into parsed.
  session.document = std::move(*parsed);
  return session;
}

JmapClient::JmapClient(std::string token, std::string trusted_host, JmapClientOptions options)
    : token_(std::move(token)),
      trusted_host_(lower_ascii(trusted_host)),
      options_(std::move(options)) {}

// Hands out a shared reference under the lock. A caller keeps a consistent session even if
// fetch_session replaces it meanwhile; the pointer is null until the first fetch succeeds.
std::shared_ptr<const JmapSession> JmapClient::session() const {
  std::lock_guard guard(lock_);
  return session_;
}

void JmapClient::set_default_account(std::string account_id) {
  std::lock_guard guard(lock_);
  default_account_ = std::move(account_id);
}

// Returns a copy, so that nobody reads the string outside the lock while set_default_account
// changes it.
std::string JmapClient::default_account() const {
  std::lock_guard guard(lock_);
  return default_account_;
}

bool JmapClient::may_carry_token(std::string_view url) const {
  return token_may_go(url, trusted_host_, options_.allow_plain_loopback_for_tests);
}

net::HttpOptions JmapClient::http_options(std::chrono::milliseconds limit) const {
  net::HttpOptions options;
  options.total_limit = limit;
  // Connecting gets at most 30 seconds and never more than the whole request: a limit of 10 s
  // gives 10 s, a limit of 120 s gives 30 s.
  options.connect_limit = std::min(limit, std::chrono::milliseconds(30'000));
  options.https_only = !options_.allow_plain_loopback_for_tests;
  options.extra_ca_file = options_.extra_ca_file;
  // What is read whole is a JSON answer; a blob goes to its sink instead.
  options.max_body = kMaxMethodAnswer;
  // Every hop must be a place the token may go: the trusted host, over https. The rule may run
  // after this client is gone (a cancelled wait), so it holds copies.
  options.redirect_rule = [host = trusted_host_,
                           loopback = options_.allow_plain_loopback_for_tests](
                              const std::string& target, const std::vector<std::string>& visited) {
    // Both tests are made at every hop, so a redirect off the trusted host is not followed even
    // when it is the first one. More than five visited addresses also end the chain.
    return visited.size() <= 5 && token_may_go(target, host, loopback);
  };
  return options;
}

// Call it only for a URL that has passed may_carry_token, as the requests in this client do.
std::vector<net::HttpHeader> JmapClient::auth_headers() const {
  return {{"Authorization", "Bearer " + token_}};
}

// Checks the address, fetches and reads the document, checks each URL in it, and only then
// publishes the session. On any failure the previous session stays in place.
asio::awaitable<ClientResult<void>> JmapClient::fetch_session(std::string session_url) {
  if (!may_carry_token(session_url)) {
    co_return std::unexpected(
        transport_failure("the session address is not https on " + trusted_host_));
  }
  net::HttpRequest request{"GET", session_url, auth_headers(), {}};
  request.headers.push_back({"Accept", "application/json"});
  const net::HttpClient http(http_options(options_.request_limit));
  auto sent = http.send(std::move(request));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(transport_failure(answer.error()));
  // A redirect still seen here was not followed, so it is reported as a move instead of going
  // through refusal_of.
  if (answer->status >= 300 && answer->status <= 399) {
    co_return std::unexpected(
        transport_failure("the session was moved away from " + trusted_host_));
  }
  if (!is_success(answer->status)) co_return std::unexpected(refusal_of(*answer));
  // Relative URLs resolve against the address asked; servers give them from the host's root
  // ("/jmap/"), which a redirect on the same host doesn't change.
  auto session = read_session(answer->body, session_url);
  if (!session) co_return std::unexpected(unreadable_reply(session.error()));
  // These addresses come from the server's answer and will later receive the token, so they meet
  // the same rule as the session address. The pointers lead into session and are done with before
  // it is moved below.
  const std::pair<std::string_view, const std::string*> urls[] = {
      {"apiUrl", &session->api_url},
      {"downloadUrl", &session->download_url},
      {"uploadUrl", &session->upload_url},
      {"eventSourceUrl", &session->event_source_url}};
  for (const auto& [name, url] : urls) {
    // An empty URL means the server offers no such service and is let through; the methods that
    // need it refuse later.
    if (!url->empty() && !may_carry_token(*url)) {
      co_return std::unexpected(unreadable_reply(
          fmt::format("the session's {} is not https on {}", name, trusted_host_)));
    }
  }
  {
    // The lock covers only the swap of the pointer and is released before the coroutine goes on;
    // no co_await happens under it.
    std::lock_guard guard(lock_);
    session_ = std::make_shared<const JmapSession>(std::move(*session));
  }
  co_return ClientResult<void>{};
}

asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> JmapClient::post_api(
    std::string body, std::chrono::milliseconds limit, std::size_t answer_limit) {
  // One snapshot serves both the check and the request, so a session replaced in between can't
  // swap in an unchecked address.
  const auto current = session();
  if (!current || !may_carry_token(current->api_url)) {
    co_return std::unexpected(net::HttpFailure(FailureCode::Refused, "no usable apiUrl"));
  }
  net::HttpRequest request{"POST", current->api_url, auth_headers(), std::move(body)};
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Accept", "application/json"});
  net::HttpOptions options = http_options(limit);
  // Replaces the general cap set by http_options with the one the caller chose for this answer.
  options.max_body = answer_limit;
  const net::HttpClient http(std::move(options));
  auto sent = http.send(std::move(request));
  co_return co_await std::move(sent);
}

// Sends a single method call and returns its arguments object. Failures are sorted in order:
// transport, HTTP status, JSON, the shape of the reply, and last the method's own error.
asio::awaitable<ClientResult<json::Value>> JmapClient::call_method(
    std::string name, std::string arguments, std::vector<std::string> more_using,
    std::size_t answer_limit) {
  std::vector<std::string> using_{std::string(kCoreCapability), std::string(kMailCapability)};
  for (auto& id : more_using) {
    // The core and mail capabilities are there from the start; each further id is added once, even
    // if the caller repeats it or names one of those two.
    if (std::ranges::find(using_, id) == using_.end()) using_.push_back(std::move(id));
  }
  std::string body =
      request_body(using_, std::move(MethodCalls().add_text(name, arguments, "0")).text());

  auto posted = post_api(std::move(body), options_.request_limit, answer_limit);
  auto answer = co_await std::move(posted);
  if (!answer) co_return std::unexpected(transport_failure(answer.error()));
  if (!is_success(answer->status)) co_return std::unexpected(refusal_of(*answer));
  auto parsed = json::parse(answer->body, kMaxDepth);
  if (!parsed) {
    co_return std::unexpected(unreadable_reply("the reply is not JSON: " + parsed.error().message));
  }
  const json::Value* responses = json::find(*parsed, "methodResponses").value;
  if (responses == nullptr || responses->array() == nullptr) {
    co_return std::unexpected(unreadable_reply("the reply has no methodResponses"));
  }
  // A readable reply with an empty list is kept apart from a malformed one by its own message, and
  // the check makes front() below valid.
  if (responses->array()->empty()) {
    co_return std::unexpected(internal_failure("Server returned no results"));
  }
  const json::Value& first = responses->array()->front();
  const json::Value::Array* invocation = first.array();
  // The size is tested before the elements are indexed, and the name and object tests let the code
  // below dereference both without asking again.
  if (invocation == nullptr || invocation->size() != 3 || (*invocation)[0].string() == nullptr ||
      (*invocation)[1].object() == nullptr) {
    co_return std::unexpected(unreadable_reply("a method response is not [name, object, id]"));
  }
  const std::string& answered = *(*invocation)[0].string();
  // Tested before the name comparison, which an "error" answer would otherwise fail and be
  // reported as an unreadable reply.
  if (answered == "error") co_return std::unexpected(method_failure((*invocation)[1]));
  if (answered != name) {
    co_return std::unexpected(unreadable_reply("the server answered " + answered + " to " + name));
  }
  // Copied out, since first and invocation only refer into parsed, which ends with this coroutine.
  json::Value result = (*invocation)[1];
  co_return result;
}

// Returns the response whatever its status; the caller has to judge success, as call_method does
// for post_api.
asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> JmapClient::post_upload(
    std::string content_type, std::string bytes) {
  // The type is sent as a header value, so anything but a bare type/subtype is replaced. A type
  // with parameters therefore goes out as application/octet-stream too.
  if (!is_plain_media_type(content_type)) content_type = "application/octet-stream";
  const auto current = session();
  const std::string url =
      current ? expand_template(current->upload_url, {{"accountId", default_account()}}) : "";
  // Checks the address after expansion, the one really requested. Without a session or an
  // uploadUrl it is empty and the upload is refused before anything is sent.
  if (url.empty() || !may_carry_token(url)) {
    co_return std::unexpected(net::HttpFailure(FailureCode::Refused, "no usable uploadUrl"));
  }
  net::HttpRequest request{"POST", url, auth_headers(), std::move(bytes)};
  request.headers.push_back({"Content-Type", content_type});
  request.headers.push_back({"Accept", "application/json"});
  const net::HttpClient http(http_options(options_.request_limit));
  auto sent = http.send(std::move(request));
  co_return co_await std::move(sent);
}

// Streams the blob piece by piece into sink and returns the number of bytes passed on. The sink
// may already have received part of the blob when this fails, so its caller must discard what it
// collected.
asio::awaitable<ClientResult<std::uint64_t>> JmapClient::download_blob(std::string blob_id,
                                                                       std::string name,
                                                                       std::string type,
                                                                       BlobSink sink) {
  const auto current = session();
  const std::string url =
      current ? expand_template(current->download_url, {{"accountId", default_account()},
                                                        {"blobId", blob_id},
                                                        {"name", name},
                                                        {"type", type}})
              : "";
  if (url.empty() || !may_carry_token(url)) {
    co_return std::unexpected(internal_failure("no usable downloadUrl"));
  }
  // Shared with the transfer, which a cancelled wait leaves running to its end.
  struct Pieces {
    BlobSink sink;
    std::size_t limit;
    std::uint64_t received = 0;
    // This flag and the next record why the transfer was cut short, since the HTTP failure alone
    // can't tell these two causes from a network error.
    bool too_large = false;
    bool stopped = false;
  };
  auto pieces = std::make_shared<Pieces>(Pieces{std::move(sink), options_.blob_limit});
  net::HttpRequest request{"GET", url, auth_headers(), {}};
  request.body_sink = [pieces](int, std::string_view piece) {
    // Written as a subtraction so that no sum can overflow; received never exceeds limit, so it
    // can't wrap either. With a limit of 100 and 90 received, a piece of 10 passes and one of 11
    // stops the transfer before reaching the sink.
    if (piece.size() > pieces->limit - pieces->received) {
      pieces->too_large = true;
      return false;
    }
    pieces->received += piece.size();
    try {
      // A sink ends the download by returning false. One that throws is treated the same way, so
      // the exception doesn't pass through the HTTP client.
      pieces->stopped = !pieces->sink(piece);
    } catch (...) {
      pieces->stopped = true;
    }
    return !pieces->stopped;
  };
  const net::HttpClient http(http_options(options_.request_limit));
  auto sent = http.send(std::move(request));
  auto answer = co_await std::move(sent);
  // The flags are looked at before the general transport failure, which would otherwise hide the
  // real cause.
  if (!answer && pieces->too_large) {
    net::HttpFailure cut(FailureCode::TooLarge,
                         "the download is larger than " + std::to_string(pieces->limit) + " bytes");
    // Keeps the host from the original failure, which the newly built one lacks.
    cut.at_host(answer.error().host());
    co_return std::unexpected(transport_failure(cut));
  }
  if (!answer && pieces->stopped) {
    co_return std::unexpected(internal_failure("the download was stopped"));
  }
  if (!answer) co_return std::unexpected(transport_failure(answer.error()));
  if (!is_success(answer->status)) co_return std::unexpected(refusal_of(*answer));
  co_return pieces->received;
}

}  // namespace envelark::jmap

// The JMAP client: the session object, typed method calls for the session's default account,
// blob transfer and the push event stream, all over the shared HTTP client.
//
// The bearer token only ever goes to the session's own host over https: every URL of the
// session is checked when the session is read, and every request checks its URL again.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/json.h"
#include "net/http.h"

namespace envelark::jmap {

inline constexpr std::string_view kCoreCapability = "urn:ietf:params:jmap:core";
inline constexpr std::string_view kMailCapability = "urn:ietf:params:jmap:mail";
inline constexpr std::string_view kSubmissionCapability = "urn:ietf:params:jmap:submission";

// The most of a method call's answer that is read. Besides Email/get with body values (which
// asks for more, email_get_answer_limit), the answers are ids, states and small objects: a page
// of 200 ids, 200 changes, an account's mailboxes, identities or masked addresses come to well
// under a megabyte even for large accounts. 16 MiB leaves them that room many times over, while
// an answer that runs on is given up long before it weighs on the program's memory.
inline constexpr std::size_t kMaxMethodAnswer = 16 * 1024 * 1024;
// The most of one blob download: messages and attachments as mail servers take them, and more.
inline constexpr std::size_t kMaxBlobDownload = 256 * 1024 * 1024;

// What the client reports when a request through it fails: the failure, made where it was seen,
// its detail the client's few words after what failed ("Transport error: …", "Parse error: …",
// "Internal error: …", "Request failed: …", "Server failed: …"), and how far the exchange got.
struct JmapClientFailure {
  // How far the exchange got, which the failure's code doesn't tell: whether the server answered
  // the methods at all (a method error is an answer: the server is there), or refused the request
  // by its HTTP status alone (worth asking it once more, to say why).
  enum class Answer : std::uint8_t {
    None,    // no answer the methods could be read from
    Status,  // a reply outside 200-299 without problem details
    Method,  // a method-level error of the reply
  };
  Failure failure;
  Answer answer = Answer::None;
  int status = 0;  // Status: the reply's HTTP status
};

template <class T>
using ClientResult = std::expected<T, JmapClientFailure>;

// The parts of the session object (RFC 8620 section 2) the program uses. The URLs are absolute
// (relative ones resolved against the session's own URL) and all on the session's host.
struct JmapSession {
  std::string url;  // where the session object was read, after redirects
  std::string api_url;
  std::string download_url;      // a template with {accountId}, {blobId}, {name}, {type}
  std::string upload_url;        // a template with {accountId}
  std::string event_source_url;  // a template with {types}, {closeafter}, {ping}; may be empty
  std::string username;
  std::string state;
  std::map<std::string, std::string> primary_accounts;  // capability → account id
  std::vector<std::string> capabilities;                // the session's identifiers, in order
  // Limits of the core capability (RFC 8620 section 2), zero when the server gave none.
  std::uint64_t max_size_upload = 0;
  std::uint64_t max_calls_in_request = 0;
  std::uint64_t max_objects_in_get = 0;
  std::uint64_t max_objects_in_set = 0;
  std::uint64_t max_size_request = 0;
  // The whole session object as the server sent it, for capability details.
  core::json::Value document;

  bool has_capability(std::string_view id) const;
};

// The client's HTTP settings. The program leaves every value as it is; tests shorten the
// waits, trust their own authority, or allow plain http to the loopback address.
struct JmapClientOptions {
  std::chrono::milliseconds request_limit{90'000};  // each whole request; a stream's set-up
  // A push stream that carries no event, not even a ping, for this long is taken for dead.
  std::chrono::milliseconds stream_silence_limit{90'000};
  std::string extra_ca_file;
  // Tests only: http://127.0.0.1 URLs pass the https check. The program never sets it.
  bool allow_plain_loopback_for_tests = false;
  // The most bytes of one blob download; tests make it small.
  std::size_t blob_limit = kMaxBlobDownload;
};

// Takes a download's bytes piece by piece, on a thread of the blocking pool; false stops the
// download. It may still be called after a waiting caller was cancelled and is gone, so what it
// writes to must be its own (held by the sink), never the caller's.
using BlobSink = std::function<bool(std::string_view piece)>;

// One item of the push event stream.
struct JmapStateChange {
  std::string data;  // the StateChange object's JSON text
};

// The push event stream (RFC 8620 section 7.3), read one item at a time by one task. Ping
// events are consumed here, and so are state events whose data can't be read. Each item is a state
// change, or a failure once, and then the end. No item (none) is the end: the server closed the
// stream.
class JmapEventStream {
 public:
  virtual ~JmapEventStream() = default;
  virtual asio::awaitable<std::optional<ClientResult<JmapStateChange>>> next() = 0;
};

// The connection to one JMAP service with one bearer token. The session object is shared with
// the requests in flight, so requests may run at the same time; the session is read once.
class JmapClient {
 public:
  // `trusted_host` is the only host redirects may go to, and the host the session must be on.
  JmapClient(std::string token, std::string trusted_host, JmapClientOptions options);
  JmapClient(const JmapClient&) = delete;
  JmapClient& operator=(const JmapClient&) = delete;

  const JmapClientOptions& options() const { return options_; }
  const std::string& trusted_host() const { return trusted_host_; }

  // GET the session object from `session_url`, following redirects on the trusted host only,
  // check its URLs and keep it.
  asio::awaitable<ClientResult<void>> fetch_session(std::string session_url);

  // The session read by fetch_session; null before.
  std::shared_ptr<const JmapSession> session() const;
  // The account the upload and download addresses name.
  void set_default_account(std::string account_id);
  std::string default_account() const;

  // One method call with "using" core and mail (and `more_using`): `arguments` is the whole
  // arguments object as JSON text, as method_args.h writes it, account included.
  // Success is the arguments object of the first method response; a response named "error" is
  // a method error (Answer::Method). An answer longer than `answer_limit` bytes is a Transport
  // error, TooLarge.
  asio::awaitable<ClientResult<core::json::Value>> call_method(
      std::string name, std::string arguments, std::vector<std::string> more_using = {},
      std::size_t answer_limit = kMaxMethodAnswer);

  // POST `body` (JSON text) to the session's apiUrl with the bearer token, the answer whatever
  // its status; one longer than `answer_limit` bytes fails as TooLarge. For requests the program
  // writes itself.
  asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> post_api(
      std::string body, std::chrono::milliseconds limit,
      std::size_t answer_limit = kMaxMethodAnswer);

  // Blob transfer through the session's templates for the default account. An upload's answer
  // comes back whatever its status, for the caller to read: what each answer means to the user
  // depends on what was being uploaded.
  asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> post_upload(
      std::string content_type, std::string bytes);
  // A download hands the blob's bytes to `sink` as they arrive and answers how many there were.
  // One longer than the options' blob_limit is cut there, a Transport error, TooLarge; a sink
  // that stops it fails it as an Internal error.
  asio::awaitable<ClientResult<std::uint64_t>> download_blob(std::string blob_id, std::string name,
                                                             std::string type, BlobSink sink);

  // Opens the push stream: the session's eventSourceUrl expanded with the types joined by ",",
  // `closeafter` ("state" or "no") and `ping` seconds, GET with Accept "text/event-stream" and
  // no Last-Event-ID. A server without push (no eventSourceUrl, or 204 No Content) gives none.
  asio::awaitable<ClientResult<std::optional<std::unique_ptr<JmapEventStream>>>> open_event_stream(
      std::vector<std::string> types, std::string closeafter, int ping);

  // Whether the token may be sent to `url`: https (or the tests' loopback http) on the
  // session's host, or the trusted host before the session is read.
  bool may_carry_token(std::string_view url) const;

 private:
  net::HttpOptions http_options(std::chrono::milliseconds limit) const;
  std::vector<net::HttpHeader> auth_headers() const;

  const std::string token_;
  const std::string trusted_host_;
  const JmapClientOptions options_;
  mutable std::mutex lock_;
  std::shared_ptr<const JmapSession> session_;
  std::string default_account_;
};

// The host of a base URL as redirects are judged: the text after the first "://" (the whole
// text without one), cut before the first ":" or "/".
std::string trusted_host_of(std::string_view base_url);

// `reference` resolved against the absolute URL `base` (an absolute reference as it is).
std::string resolve_reference(std::string_view base, std::string_view reference);

// A URL template (RFC 6570 level 1) with each {name} replaced by its value percent-encoded;
// unknown names are left out.
std::string expand_template(std::string_view url_template,
                            const std::map<std::string, std::string>& values);

// Whether a bearer token may be sent to `url`: https (or, with the tests' switch, plain http to
// 127.0.0.1) to exactly that host, with no user name in the URL.
bool token_may_go(std::string_view url, std::string_view host, bool allow_plain_loopback);

// The failures the requests make, each with its code: an HTTP failure as a Transport error with
// the HTTP client's code at its host, a request the client won't send (`text` says why) as one
// with code Other; a reply that can't be read as a Parse error and one without what it must hold
// as an Internal error, both Unreadable; a reply outside 200-299 as problem details (by its
// content type; "Request failed: ") or a bare status ("Server failed: 400 Bad Request"), with
// the status as protocol code: 401 needs a sign-in, 429 and 503 Busy, the rest Other.
JmapClientFailure transport_failure(const net::HttpFailure& http);
JmapClientFailure transport_failure(std::string text);
JmapClientFailure unreadable_reply(std::string text);
JmapClientFailure internal_failure(std::string text);
JmapClientFailure refusal_of(const net::HttpResponse& response);
// A method-level error response's failure, from its arguments: "Request failed: " and its type,
// and its description when it has one; the type is the protocol code.
JmapClientFailure method_failure(const core::json::Value& arguments);
// A method-level error's code by its type: Reset for "cannotCalculateChanges" and
// "anchorNotFound", QuotaFull for "overQuota", Busy for "serverUnavailable" and "rateLimit",
// else Other.
FailureCode method_error_code(std::string_view type);
// A status as "code reason" ("<unknown status code>" without a standard phrase).
std::string status_text(int status);
// The first `count` characters of UTF-8 text, never cutting one apart.
std::string first_characters(std::string_view text, std::size_t count);

// Reads a session object; the failure is a Parse error's text.
std::expected<JmapSession, std::string> read_session(std::string_view text,
                                                     std::string_view session_url);

}  // namespace envelark::jmap

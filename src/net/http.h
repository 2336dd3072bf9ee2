// The HTTP client shared by sign-in, discovery and the other web traffic: one request at a time
// per call, run on the blocking pool, with fixed limits and no cookies.
#pragma once
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/failure.h"

namespace envelark::net {

struct HttpHeader {
  std::string name;  // lower-case in answers
  std::string value;
};

// Takes the body of a successful (2xx) answer chunk by chunk, given the answer's status; false
// stops the transfer, which then fails. The body of any other answer goes into HttpResponse::body
// as without a sink (within max_body), for the caller to read why.
using HttpBodySink = std::function<bool(int status, std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string body{};  // sent when not empty, or always for POST
  // When set, a successful answer's body goes here instead of into HttpResponse::body, with no
  // size limit: for downloads too large to hold.
  HttpBodySink body_sink{};
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final answer only
  std::string body;

  // The first header of that (lower-case) name.
  const std::string* header(std::string_view name) const;
};

// A request that got no complete answer, as the client made it from libcurl's result (curl_code)
// or its own checks: an address that doesn't parse or isn't allowed is Refused, a host without a
// public address Connect, the total limit TimedOut, a body past its limit TooLarge. The detail
// says what went wrong in a few words and never holds the request's URL (it may name the host);
// the protocol code is libcurl's result ("curl 6") where there is one; the host is the server the
// failing request went to (after redirects, the last one), empty for a URL that names none.
using HttpFailure = Failure;

// What a libcurl result means to the layers above: a name that didn't resolve is Offline, a
// connection not taken Connect, then Tls, TimedOut; a connection that broke under the exchange
// Closed, an answer that isn't HTTP Unreadable, a transfer stopped on purpose Cancelled; a URL
// that doesn't parse or isn't allowed and too many redirects Refused, a body past its limit
// TooLarge; the rest Other.
FailureCode curl_code(int curl_result);

// An answer whose status the caller didn't want, as a failure at `host`: 401 needs a sign-in,
// 408 and 504 TimedOut, 429 and 503 Busy, any other status Other; the protocol code is
// "HTTP {status}", the detail `detail`, or the status with its phrase ("502 Bad Gateway").
Failure http_status_failure(int status, std::string_view host, std::string detail = {});

// "503 Service Unavailable"; "{status} <unknown status code>" for one without a standard phrase.
std::string http_status_text(int status);

struct HttpOptions {
  // Off: a 3xx answer comes back to the caller as it is.
  bool follow_redirects = false;
  int max_redirects = 0;
  bool https_only = false;  // refuse plain http (and redirects to it) before connecting
  std::chrono::milliseconds total_limit{30'000};  // zero: none
  // A transfer that receives nothing for this long fails as TimedOut; zero: no such limit.
  std::chrono::seconds stall_limit{0};
  std::chrono::milliseconds connect_limit{10'000};
  std::size_t max_body = 16 * 1024 * 1024;
  std::string user_agent = "Envelark";
  // For fetches that mail decides: every host is looked up here and only its public addresses
  // (net/address.h) are kept, the connection is pinned to them, every socket the transfer opens
  // is checked once more (IP literals and redirect targets included), and no proxy is used,
  // since a proxy would connect on the program's behalf past those checks. A host with no
  // public address fails with the text kNotPublic: Offline when its look-up kept no address,
  // Connect when the check refused a socket.
  bool public_addresses_only = false;
  // When set, redirects are followed by the client hop by hop (follow_redirects and
  // max_redirects are then not used): it is asked for every redirect with the target and the
  // URLs visited so far (the first one and each that answered with a redirect, the one now
  // answering included); false makes that redirect the answer. The total limit covers all hops.
  std::function<bool(const std::string& target, const std::vector<std::string>& visited)>
      redirect_rule;
  // Tests trust their own certificate authority on top of the system's store.
  std::string extra_ca_file;
  // Tests only: "HOST:PORT:ADDRESS:PORT" entries that send connections for a host name and port
  // to a local server instead, the name still being the one the certificate must carry. Their
  // addresses are the only ones that public_addresses_only lets through unchecked; the program
  // never sets any.
  std::vector<std::string> connect_to_for_tests;
};

// An answer whose body arrives piece by piece while the connection stays open (an event
// stream). Read by one task at a time; destroying it stops the transfer.
class HttpBodyStream {
 public:
  struct Shared;
  class Runner;
  HttpBodyStream(std::unique_ptr<Runner> runner, HttpResponse head);
  ~HttpBodyStream();
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;

  // The status and headers of the answer (its body stays empty).
  const HttpResponse& head() const { return head_; }
  // The next piece of the body; none at its clean end; the failure that broke the transfer
  // (after which only the end follows).
  asio::awaitable<std::optional<std::expected<std::string, HttpFailure>>> next();

 private:
  std::unique_ptr<Runner> runner_;
  HttpResponse head_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  const HttpOptions& options() const { return options_; }

  // Sends the request and reads the whole answer, whatever its status. Safe to call from many
  // tasks at once. Cancelling the wait resumes the caller at once; the transfer itself ends
  // within the time limit.
  asio::awaitable<std::expected<HttpResponse, HttpFailure>> send(HttpRequest request) const;
  // The same for work that already runs on a blocking thread: the transfer runs on this thread
  // and the call returns with its answer.
  std::expected<HttpResponse, HttpFailure> send_here(HttpRequest request) const;

  // Sends the request and returns once the answer's status and headers are in, its body then
  // read from the stream. The total limit covers only that much; afterwards the transfer lasts
  // until the server ends it, or fails as TimedOut once no byte arrived for `silence_limit`.
  // Redirects are not followed. The transfer runs on a thread of its own, not the pool.
  asio::awaitable<std::expected<std::unique_ptr<HttpBodyStream>, HttpFailure>> open_stream(
      HttpRequest request, std::chrono::milliseconds silence_limit) const;

 private:
  HttpOptions options_;
};

// The standard reason phrase of a status ("Service Unavailable"), or empty when it has none.
std::string_view http_reason_phrase(int status);

}  // namespace envelark::net

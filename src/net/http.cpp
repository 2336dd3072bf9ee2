// The HTTP client on libcurl: a fresh easy handle per request, driven on the blocking pool.
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/address.h"
#include "net/blocking.h"
#include "net/url.h"
#include "net/wake.h"

namespace envelark::net {

namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

bool append_line(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  static_cast<void>(list.release());
  list.reset(grown);
  return true;
}

// What the callbacks of one transfer share.
struct Transfer {
  CURL* easy;
  std::size_t max_body;
  HttpResponse response;
  bool body_started = false;
  bool too_large = false;
  const HttpBodySink* sink = nullptr;  // the request's, when it takes the body itself
};

constexpr std::string_view kSpaces = " \t\r\n";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

void keep_header_line(HttpResponse& response, std::string_view line) {
  // A status line starts the headers of the next answer: those of an interim answer or of a
  // redirect that is being followed are not the caller's.
  if (line.starts_with("HTTP/")) {
    response.headers.clear();
    return;
  }
  if (trimmed(line).empty()) return;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    if (!response.headers.empty()) {
      auto& value = response.headers.back().value;
      value += ' ';
      value += trimmed(line);
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  HttpHeader header{std::string(trimmed(line.substr(0, colon))),
                    std::string(trimmed(line.substr(colon + 1)))};
  std::ranges::transform(header.name, header.name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  response.headers.push_back(std::move(header));
}

// The callbacks answer 0 to stop the transfer, which curl then ends with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  try {
    keep_header_line(static_cast<Transfer*>(user)->response, std::string_view(data, length));
  } catch (...) {
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.sink && *transfer.sink) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      try {
        return (*transfer.sink)(static_cast<int>(status), std::string_view(data, length)) ? length
                                                                                          : 0;
      } catch (...) {
        return 0;
      }
    }
    // Any other answer's body is kept as usual, for the caller to read why.
  }
  auto& body = transfer.response.body;
  if (!transfer.body_started) {
    // An announced length over the limit is refused before any of the body is kept.
    transfer.body_started = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) > transfer.max_body) {
      transfer.too_large = true;
      return 0;
    }
  }
  if (length > transfer.max_body - body.size()) {
    transfer.too_large = true;
    return 0;
  }
  try {
    body.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

// curl's CA option replaces the system bundle; the extra authority is added to the store that
// curl has already filled from it.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto& file = *static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, file.c_str()) == 1) return CURLE_OK;
  ERR_clear_error();
  return CURLE_SSL_CACERT_BADFILE;
}

std::string host_of(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && parsed->host ? std::move(*parsed->host) : std::string();
}

// The failure as made at the request that failed; a host named already (a redirect's target)
// stays.
HttpFailure at_url(HttpFailure failure, std::string_view url) {
  failure.at_host(host_of(url));
  return failure;
}

// libcurl's result as the failure's protocol code.
HttpFailure curl_failure(int code, std::string text) {
  return HttpFailure(curl_code(code), std::move(text), "curl " + std::to_string(code));
}

void erase_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

HttpFailure failure_of(CURLcode code, const Transfer& transfer, const char* error,
                       const std::string& url) {
  // Our own write callback refuses a body past its limit, which curl reports as a write error.
  if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && transfer.too_large)) {
    return HttpFailure(FailureCode::TooLarge,
                       "the answer is larger than " + std::to_string(transfer.max_body) + " bytes");
  }
  std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
  // curl's words may quote the address, which can carry a secret in its path or query.
  erase_all(text, url);
  const char* effective = nullptr;
  std::string host;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    erase_all(text, effective);
    host = host_of(effective);
  }
  HttpFailure failure = curl_failure(code, std::string(trimmed(text)));
  failure.at_host(host);
  return failure;
}

// The addresses a public-only transfer may connect to beyond the public ones: those of the
// tests' own entries.
struct SocketGuard {
  std::vector<IpAddress> test_addresses;
  bool refused = false;
};

curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& guard = *static_cast<SocketGuard*>(user);
  const std::optional<IpAddress> ip = address_of(&address->addr);
  const bool allowed = purpose == CURLSOCKTYPE_IPCXN && ip &&
                       (is_public_address(*ip) ||
                        std::ranges::find(guard.test_addresses, *ip) != guard.test_addresses.end());
  if (!allowed) {
    guard.refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// "HOST:PORT:ADDRESS:PORT" as host, port and address; none when it doesn't read so.
struct TestEntry {
  std::string host;
  std::string port;
  std::optional<IpAddress> address;
};

std::optional<TestEntry> read_test_entry(std::string_view entry) {
  const auto first = entry.find(':');
  const auto second = entry.find(':', first == std::string_view::npos ? first : first + 1);
  const auto last = entry.rfind(':');
  if (first == std::string_view::npos || second == std::string_view::npos || last <= second) {
    return std::nullopt;
  }
  std::string_view address = entry.substr(second + 1, last - second - 1);
  if (address.size() >= 2 && address.front() == '[')
    address = address.substr(1, address.size() - 2);
  return TestEntry{std::string(entry.substr(0, first)),
                   std::string(entry.substr(first + 1, second - first - 1)),
                   parse_ip_address(address)};
}

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host and port curl will connect to for `url`, read by curl's own parser.
std::optional<std::pair<std::string, std::string>> host_and_port(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::pair<std::string, std::string> out{host, ""};
  curl_free(host);
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  out.second = port;
  curl_free(port);
  return out;
}

// Looks the URL's host up and pins the transfer to its public addresses (CURLOPT_RESOLVE),
// unless a test entry sends that host elsewhere. The failure is the transfer's answer.
std::optional<HttpFailure> pin_public_addresses(const HttpOptions& options, const std::string& url,
                                                HeaderList& resolve) {
  const auto target = host_and_port(url);
  if (!target) return HttpFailure(FailureCode::Refused, "the address doesn't parse");
  for (const auto& entry : options.connect_to_for_tests) {
    const auto test = read_test_entry(entry);
    if (test && test->host == target->first && test->port == target->second) return std::nullopt;
  }
  auto addresses = resolve_public_only(target->first);
  if (!addresses) {
    return curl_failure(CURLE_COULDNT_RESOLVE_HOST, std::move(addresses.error()));
  }
  // A literal address is connected to as it is, and checked again when its socket opens.
  if (parse_ip_address(target->first) || target->first.starts_with('[')) return std::nullopt;
  std::string line = target->first + ":" + target->second + ":";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const IpAddress& address = (*addresses)[i];
    if (i > 0) line += ',';
    line += address.v6 ? "[" + address.text() + "]" : address.text();
  }
  if (!append_line(resolve, line)) return HttpFailure(FailureCode::Local, "out of memory");
  return std::nullopt;
}

void start_curl() {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  static_cast<void>(started);
}

// What one easy handle needs to stay alive for its transfer besides the handle itself.
struct Prepared {
  EasyHandle easy;
  HeaderList headers;
  HeaderList connect_to;
  HeaderList resolve;
  SocketGuard guard;
  char error[CURL_ERROR_SIZE] = {};
};

// Sets up a handle for `request` with the options' limits and checks, its answer going to
// `transfer`. The failure is the transfer's answer.
std::optional<HttpFailure> prepare(const HttpOptions& options, const HttpRequest& request,
                                   std::chrono::milliseconds limit, Transfer& transfer,
                                   Prepared& prepared) {
  prepared.easy.reset(curl_easy_init());
  if (!prepared.easy) return HttpFailure(FailureCode::Local, "no transfer handle");
  CURL* handle = prepared.easy.get();
  transfer.easy = handle;

  for (const auto& header : request.headers) {
    // "Name:" alone would take the field away; "Name;" sends it empty.
    if (!append_line(prepared.headers, header.value.empty() ? header.name + ";"
                                                            : header.name + ": " + header.value)) {
      return HttpFailure(FailureCode::Local, "out of memory");
    }
  }
  for (const auto& entry : options.connect_to_for_tests) {
    if (!append_line(prepared.connect_to, entry)) {
      return HttpFailure(FailureCode::Local, "out of memory");
    }
  }

  if (options.public_addresses_only) {
    if (auto refused = pin_public_addresses(options, request.url, prepared.resolve)) {
      return refused;
    }
    for (const auto& entry : options.connect_to_for_tests) {
      if (auto test = read_test_entry(entry); test && test->address) {
        prepared.guard.test_addresses.push_back(*test->address);
      }
    }
  }
  const bool curl_follows = options.follow_redirects && !options.redirect_rule;

  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, prepared.error);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, curl_follows ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_limit.count()));
  if (options.stall_limit.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.stall_limit.count()));
  }
  curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, prepared.headers.get());
  if (prepared.connect_to) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, prepared.connect_to.get());
  if (options.public_addresses_only) {
    if (prepared.resolve) curl_easy_setopt(handle, CURLOPT_RESOLVE, prepared.resolve.get());
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &prepared.guard);
    // The empty text turns proxies off, those of the environment included.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (!options.extra_ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    }
    // POST keeps curl's own method, which a 301, 302 or 303 turns into GET as browsers do.
    if (request.method != "POST") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  return std::nullopt;
}

// One request without following any redirect of its own unless curl is told to; `redirect_to`
// gets the target of a redirect answer.
std::expected<HttpResponse, HttpFailure> perform_hop(const HttpOptions& options,
                                                     const HttpRequest& request,
                                                     std::chrono::milliseconds limit,
                                                     std::string& redirect_to) {
  Transfer transfer{nullptr, options.max_body, {}};
  transfer.sink = &request.body_sink;
  Prepared prepared;
  if (auto failed = prepare(options, request, limit, transfer, prepared)) {
    return std::unexpected(at_url(std::move(*failed), request.url));
  }
  CURL* handle = prepared.easy.get();
  const bool curl_follows = options.follow_redirects && !options.redirect_rule;
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK && prepared.guard.refused) {
    return std::unexpected(
        at_url(HttpFailure(FailureCode::Connect, std::string(kNotPublic)), request.url));
  }
  if (code != CURLE_OK) {
    return std::unexpected(
        at_url(failure_of(code, transfer, prepared.error, request.url), request.url));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  const char* location = nullptr;
  if (!curl_follows && curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    redirect_to = location;
  }
  return std::move(transfer.response);
}

std::expected<HttpResponse, HttpFailure> perform(const HttpOptions& options, HttpRequest request) {
  start_curl();
  using Clock = std::chrono::steady_clock;
  const bool unlimited = options.total_limit.count() == 0;
  const auto deadline = Clock::now() + options.total_limit;
  std::vector<std::string> visited;
  for (;;) {
    // curl reads a zero time limit as none.
    const auto left =
        unlimited ? std::chrono::milliseconds(0)
                  : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!unlimited && left.count() <= 0) {
      return std::unexpected(
          at_url(HttpFailure(FailureCode::TimedOut, "the time limit ran out"), request.url));
    }
    std::string redirect_to;
    auto answer = perform_hop(options, request, left, redirect_to);
    if (!answer || !options.redirect_rule || redirect_to.empty()) return answer;
    visited.push_back(request.url);
    if (!options.redirect_rule(redirect_to, visited)) return answer;
    // As browsers do: a 303, and a 301 or 302 answering a POST, go on as GET without a body.
    const int status = answer->status;
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
    request.url = std::move(redirect_to);
  }
}

// The transfer of an open stream: its answer's head, then its body as it arrives.
struct StreamTransfer {
  Transfer transfer;  // the head's headers; the body goes to `shared` instead
  HttpBodyStream::Shared* shared = nullptr;
  std::chrono::steady_clock::time_point head_deadline;
  std::chrono::milliseconds silence_limit{};
  std::chrono::steady_clock::time_point last_data;
  bool head_done = false;
  bool silent = false;  // ended for want of data
  bool head_late = false;
};

}  // namespace

FailureCode curl_code(int curl_result) {
  switch (static_cast<CURLcode>(curl_result)) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS: return FailureCode::Refused;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return FailureCode::Offline;
    case CURLE_COULDNT_CONNECT: return FailureCode::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return FailureCode::Tls;
    case CURLE_OPERATION_TIMEDOUT: return FailureCode::TimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM: return FailureCode::Closed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_RANGE_ERROR: return FailureCode::Unreadable;
    case CURLE_FILESIZE_EXCEEDED: return FailureCode::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK: return FailureCode::Cancelled;
    default: return FailureCode::Other;
  }
}

std::string http_status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

Failure http_status_failure(int status, std::string_view host, std::string detail) {
  FailureCode code = FailureCode::Other;
  switch (status) {
    case 401: code = FailureCode::SignInNeeded; break;
    case 408:
    case 504: code = FailureCode::TimedOut; break;
    case 429:
    case 503: code = FailureCode::Busy; break;
    default: break;
  }
  Failure out(code, detail.empty() ? http_status_text(status) : std::move(detail),
              "HTTP " + std::to_string(status));
  out.at_host(host);
  return out;
}

struct HttpBodyStream::Shared {
  std::mutex lock;
  bool head_ready = false;
  HttpResponse head;
  std::string pending;  // body bytes not taken yet
  bool ended = false;
  std::optional<HttpFailure> failure;
  std::atomic<bool> stop{false};
  WakeSignal wake;
};

// Stream threads not yet ended. The state is never freed, so a thread that outlives the wait at
// exit still finds it.
struct StreamThreads {
  std::mutex lock;
  std::condition_variable ended;
  std::vector<std::shared_ptr<HttpBodyStream::Shared>> running;
};

StreamThreads& stream_threads() {
  static auto* threads = new StreamThreads;
  return *threads;
}

// At exit the running streams are stopped and waited for. This is made after curl (and so
// OpenSSL) started, so it runs before OpenSSL's own clean-up: a thread still in a transfer would
// otherwise free its connection into a library that is already gone.
struct StreamThreadsAtExit {
  ~StreamThreadsAtExit() {
    auto& threads = stream_threads();
    std::unique_lock guard(threads.lock);
    for (const auto& shared : threads.running) shared->stop = true;
    threads.ended.wait_for(guard, std::chrono::seconds(5), [&] { return threads.running.empty(); });
  }
};

// The thread of one stream's transfer, stopped when this goes. It is not joined: curl notices
// the stop within a second, and the runtime must not wait for that.
class HttpBodyStream::Runner {
 public:
  explicit Runner(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Runner() { shared_->stop = true; }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  Shared& shared() { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

namespace {

void publish_head(StreamTransfer& stream) {
  if (stream.head_done) return;
  stream.head_done = true;
  long status = 0;
  curl_easy_getinfo(stream.transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  stream.transfer.response.status = static_cast<int>(status);
  {
    std::lock_guard guard(stream.shared->lock);
    stream.shared->head = stream.transfer.response;
    stream.shared->head_ready = true;
  }
  stream.shared->wake.notify();
}

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& stream = *static_cast<StreamTransfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  try {
    keep_header_line(stream.transfer.response, line);
    // The blank line after a final status ends the head; an interim answer's doesn't.
    if (trimmed(line).empty()) {
      long status = 0;
      curl_easy_getinfo(stream.transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) publish_head(stream);
    }
  } catch (...) {
    return 0;
  }
  return length;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& stream = *static_cast<StreamTransfer*>(user);
  const std::size_t length = size * count;
  publish_head(stream);
  stream.last_data = std::chrono::steady_clock::now();
  try {
    std::lock_guard guard(stream.shared->lock);
    // A reader that stopped reading must not make the program hold the stream's bytes without
    // bound.
    if (stream.shared->pending.size() + length > stream.transfer.max_body) {
      stream.transfer.too_large = true;
      return 0;
    }
    stream.shared->pending.append(data, length);
  } catch (...) {
    return 0;
  }
  stream.shared->wake.notify();
  return length;
}

// curl calls this about once a second, data or not: the place to stop and to notice silence.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& stream = *static_cast<StreamTransfer*>(user);
  if (stream.shared->stop) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (!stream.head_done) {
    if (now > stream.head_deadline) {
      stream.head_late = true;
      return 1;
    }
    stream.last_data = now;
    return 0;
  }
  if (now - stream.last_data > stream.silence_limit) {
    stream.silent = true;
    return 1;
  }
  return 0;
}

void run_stream(const HttpOptions& options, const HttpRequest& request,
                std::chrono::milliseconds silence_limit,
                const std::shared_ptr<HttpBodyStream::Shared>& shared) {
  start_curl();
  StreamTransfer stream;
  stream.transfer.max_body = options.max_body;
  stream.shared = shared.get();
  stream.silence_limit = silence_limit;
  stream.head_deadline = std::chrono::steady_clock::now() + options.total_limit;
  stream.last_data = std::chrono::steady_clock::now();
  Prepared prepared;
  std::optional<HttpFailure> failure =
      prepare(options, request, std::chrono::milliseconds(0), stream.transfer, prepared);
  if (!failure) {
    CURL* handle = prepared.easy.get();
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_stream_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &stream);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &stream);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stream);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
      if (prepared.guard.refused) {
        failure = HttpFailure(FailureCode::Connect, std::string(kNotPublic));
      } else if (stream.silent) {
        failure = HttpFailure(FailureCode::TimedOut,
                              "nothing came from the server for " +
                                  std::to_string(silence_limit.count() / 1000) + " seconds");
      } else if (stream.head_late) {
        failure = HttpFailure(FailureCode::TimedOut, "the time limit ran out");
      } else if (shared->stop) {
        failure = curl_failure(CURLE_ABORTED_BY_CALLBACK, "stopped");
      } else {
        failure = failure_of(code, stream.transfer, prepared.error, request.url);
      }
    } else {
      publish_head(stream);
    }
  }
  if (failure) failure = at_url(std::move(*failure), request.url);
  {
    std::lock_guard guard(shared->lock);
    shared->ended = true;
    shared->failure = std::move(failure);
  }
  shared->wake.notify();
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  const auto found = std::ranges::find(headers, name, &HttpHeader::name);
  return found == headers.end() ? nullptr : &found->value;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

std::expected<HttpResponse, HttpFailure> HttpClient::send_here(HttpRequest request) const {
  auto result = perform(options_, std::move(request));
  OPENSSL_thread_stop();
  return result;
}

asio::awaitable<std::expected<HttpResponse, HttpFailure>> HttpClient::send(
    HttpRequest request) const {
  // The transfer owns copies of what it uses: a cancelled wait leaves it running to its end.
  auto transfer = [options = options_, request = std::move(request)]() mutable {
    auto result = perform(options, std::move(request));
    // The pool's threads live until the program ends, after OpenSSL's clean-up: what the
    // transfer left in this thread's OpenSSL state is freed now rather than never.
    OPENSSL_thread_stop();
    return result;
  };
  auto finished = run_blocking(std::move(transfer));
  co_return co_await std::move(finished);
}

HttpBodyStream::HttpBodyStream(std::unique_ptr<Runner> runner, HttpResponse head)
    : runner_(std::move(runner)), head_(std::move(head)) {}

HttpBodyStream::~HttpBodyStream() = default;

asio::awaitable<std::optional<std::expected<std::string, HttpFailure>>> HttpBodyStream::next() {
  Shared& shared = runner_->shared();
  for (;;) {
    {
      std::lock_guard guard(shared.lock);
      if (!shared.pending.empty()) {
        std::string piece = std::move(shared.pending);
        shared.pending.clear();
        co_return std::expected<std::string, HttpFailure>(std::move(piece));
      }
      if (shared.ended) {
        if (!shared.failure) co_return std::nullopt;
        HttpFailure failure = std::move(*shared.failure);
        shared.failure.reset();
        co_return std::expected<std::string, HttpFailure>(std::unexpected(std::move(failure)));
      }
    }
    co_await shared.wake.wait();
  }
}

asio::awaitable<std::expected<std::unique_ptr<HttpBodyStream>, HttpFailure>>
HttpClient::open_stream(HttpRequest request, std::chrono::milliseconds silence_limit) const {
  auto shared = std::make_shared<HttpBodyStream::Shared>();
  auto runner = std::make_unique<HttpBodyStream::Runner>(shared);
  start_curl();
  static StreamThreadsAtExit at_exit;
  {
    std::lock_guard guard(stream_threads().lock);
    stream_threads().running.push_back(shared);
  }
  std::thread([options = options_, request = std::move(request), silence_limit, shared]() {
    run_stream(options, request, silence_limit, shared);
    OPENSSL_thread_stop();
    auto& threads = stream_threads();
    {
      std::lock_guard guard(threads.lock);
      std::erase(threads.running, shared);
    }
    threads.ended.notify_all();
  }).detach();
  for (;;) {
    {
      std::lock_guard guard(shared->lock);
      if (shared->head_ready) {
        HttpResponse head = shared->head;
        co_return std::make_unique<HttpBodyStream>(std::move(runner), std::move(head));
      }
      if (shared->ended) {
        co_return std::unexpected(shared->failure.value_or(
            HttpFailure(FailureCode::Closed, "the answer ended before its head")));
      }
    }
    co_await shared->wake.wait();
  }
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace envelark::net

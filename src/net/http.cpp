// The HTTP client on libcurl: a fresh easy handle per request, driven on the blocking pool.
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>

#include "net/blocking.h"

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

HttpFailure::Kind kind_of(CURLcode code, bool too_large) {
  using Kind = HttpFailure::Kind;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return Kind::BadUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return Kind::Connect;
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
    case CURLE_SSL_CLIENTCERT: return Kind::Tls;
    case CURLE_OPERATION_TIMEDOUT: return Kind::TimedOut;
    case CURLE_WRITE_ERROR: return too_large ? Kind::TooLarge : Kind::Other;
    case CURLE_FILESIZE_EXCEEDED: return Kind::TooLarge;
    default: return Kind::Other;
  }
}

void erase_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

HttpFailure failure_of(CURLcode code, const Transfer& transfer, const char* error,
                       const std::string& url) {
  const HttpFailure::Kind kind = kind_of(code, transfer.too_large);
  if (kind == HttpFailure::Kind::TooLarge) {
    return {kind, "the answer is larger than " + std::to_string(transfer.max_body) + " bytes"};
  }
  std::string text = error[0] != '\0' ? error : curl_easy_strerror(code);
  // curl's words may quote the address, which can carry a secret in its path or query.
  erase_all(text, url);
  const char* effective = nullptr;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    erase_all(text, effective);
  }
  return {kind, std::string(trimmed(text))};
}

void start_curl() {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  static_cast<void>(started);
}

std::expected<HttpResponse, HttpFailure> perform(const HttpOptions& options,
                                                 const HttpRequest& request) {
  start_curl();
  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpFailure{HttpFailure::Kind::Other, "no transfer handle"});
  CURL* handle = easy.get();
  Transfer transfer{handle, options.max_body, {}};
  char error[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  for (const auto& header : request.headers) {
    // "Name:" alone would take the field away; "Name;" sends it empty.
    if (!append_line(headers, header.value.empty() ? header.name + ";"
                                                   : header.name + ": " + header.value)) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::Other, "out of memory"});
    }
  }
  HeaderList connect_to;
  for (const auto& entry : options.connect_to_for_tests) {
    if (!append_line(connect_to, entry)) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::Other, "out of memory"});
    }
  }

  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_limit.count()));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_limit.count()));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (connect_to) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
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

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) return std::unexpected(failure_of(code, transfer, error, request.url));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  const auto found = std::ranges::find(headers, name, &HttpHeader::name);
  return found == headers.end() ? nullptr : &found->value;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

asio::awaitable<std::expected<HttpResponse, HttpFailure>> HttpClient::send(
    HttpRequest request) const {
  // The transfer owns copies of what it uses: a cancelled wait leaves it running to its end.
  auto transfer = [options = options_, request = std::move(request)] {
    auto result = perform(options, request);
    // The pool's threads live until the program ends, after OpenSSL's clean-up: what the
    // transfer left in this thread's OpenSSL state is freed now rather than never.
    OPENSSL_thread_stop();
    return result;
  };
  auto finished = run_blocking(std::move(transfer));
  co_return co_await std::move(finished);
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

// The HTTP client against the scripted HTTP server: answers, redirects, trust, limits, failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "http_peer.h"
#include "net/http.h"
#include "net/test_support.h"

namespace envelark::net {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<HttpResponse, HttpFailure>;

// One server of each kind for the whole run; every test asks for paths of its own.
peers::HttpPeer& tls_peer() {
  // Built on the first call, and the same object afterwards. The address, the authority file and
  // the log that tests read therefore belong to one running server.
  static peers::HttpPeer peer;
  return peer;
}

// The same scripted server without TLS. Its log shows which requests got through, and its
// authority file serves as one that did not sign the certificate of tls_peer().
peers::HttpPeer& plain_peer() {
  static peers::HttpPeer peer({.tls = false});
  return peer;
}

// The common starting point: the client accepts the certificate of tls_peer(), and the other
// options keep their defaults. Tests change single fields on the returned copy before building a
// client.
HttpOptions trusting() {
  HttpOptions options;
  options.extra_ca_file = tls_peer().ca_file();
  options.user_agent = "Envelark-test";
  return options;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The request is taken by value because the coroutine runs after its caller's statement has ended.
// The client and `out` are references, so both must outlive the task. If the send throws, `out`
// stays empty.
asio::awaitable<void> send_into(const HttpClient& client, HttpRequest request,
                                std::optional<Result>& out) {
  out = co_await client.send(std::move(request));
}

// Sends every request at once, each from a task of its own on a runtime of two threads.
std::vector<Result> send_all(const HttpClient& client, std::vector<HttpRequest> requests) {
  asio::io_context io;
  // Sized once and never grown, because each task holds a reference to its element. Since each
  // task writes only its own element, the two threads need no lock here.
  std::vector<std::optional<Result>> outcomes(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // This only queues the task: no thread runs `io` until run_on_threads below. Detached drops an
    // exception that ends a task, which then shows as an empty outcome.
    asio::co_spawn(io, send_into(client, std::move(requests[i]), outcomes[i]), asio::detached);
  }
  // An EXPECT and not an ASSERT, since ASSERT macros return without a value and can't be used in a
  // function that returns one.
  EXPECT_TRUE(run_on_threads(io, 2, 60s));
  std::vector<Result> results;
  for (auto& outcome : outcomes) {
    // An empty outcome becomes a failure and isn't skipped, so that result i still belongs to
    // request i. Callers index the results that way.
    results.push_back(outcome
                          ? std::move(*outcome)
                          : Result(std::unexpected(HttpFailure(FailureCode::Other, "unfinished"))));
  }
  return results;
}

// The blocking form for a single request. front() is valid because send_all gives exactly one
// result for each request, finished or not.
Result send(const HttpClient& client, HttpRequest request) {
  std::vector<HttpRequest> one;
  one.push_back(std::move(request));
  return std::move(send_all(client, std::move(one)).front());
}

// The failure of that code, in words that never quote the address asked for.
void expect_failure(const Result& result, FailureCode code, const std::string& url) {
  // The assertion leaves only this helper, not the test that called it, so a caller that goes on
  // to read the error must check the result again. The status is read only when the assertion
  // fails, and then a response is there.
  ASSERT_FALSE(result.has_value()) << "status " << result->status;
  // Compared by name so that a mismatch prints readable codes, with the detail beside them.
  EXPECT_EQ(failure_code_name(result.error().code()), failure_code_name(code))
      << result.error().detail();
  EXPECT_FALSE(result.error().detail().empty());
  // Searching for an empty string finds it at position 0 in any text, so the check below would
  // fail for an empty address whatever the detail says.
  if (!url.empty()) {
    EXPECT_EQ(result.error().detail().find(url), std::string::npos) << result.error().detail();
  }
}

// Turns the null pointer of an absent header into a visible word, so tests can compare absence
// like any value and still tell it from a header that is present but empty.
std::string header_or_none(const HttpResponse& response, std::string_view name) {
  const std::string* value = response.header(name);
  return value ? *value : "(none)";
}

// A loopback port bound but not listening, so that connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zeroed, so the port stays 0 and the kernel picks a free one in bind. getsockname then
    // overwrites the same structure with the port chosen, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // The descriptor stays open for the object's whole life: while it is bound, the port isn't
  // handed to another program that might listen on it and accept the connection.
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, by when the number may belong to another
  // open file.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(HttpClientPeer, SendsTheMethodHeadersAndBodyAndReadsTheAnswer) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::vector<std::string> echoed;  // in what the server received
    std::string tail;                 // what the echo ends with
  };
  // The lengths are the bodies' byte counts: "a=1&b=2" has 7 bytes and "{}" has 2. A POST without
  // a body must still announce a length of 0. The 404 and 500 rows show that an error status is an
  // answer with a value, not an HttpFailure.
  const Case cases[] = {
      {"GET",
       "/echo?header=X-Scripted:one",
       "",
       200,
       {"GET /echo?header=X-Scripted:one HTTP/1.1\r\n", "X-Custom: hello\n",
        "User-Agent: Envelark-test\n"},
       "\n\n"},
      {"POST",
       "/echo?status=201&header=X-Scripted:two",
       "a=1&b=2",
       201,
       {"POST /echo?status=201", "Content-Length: 7\n", "X-Custom: hello\n"},
       "\n\na=1&b=2"},
      {"POST", "/echo?status=202", "", 202, {"POST /echo", "Content-Length: 0\n"}, "\n\n"},
      {"PUT", "/echo?case=put", "{}", 200, {"PUT /echo", "Content-Length: 2\n"}, "\n\n{}"},
      {"DELETE", "/echo?status=500", "", 500, {"DELETE /echo"}, "\n\n"},
      {"HEAD", "/echo?status=404", "", 404, {}, ""},
  };
  const HttpClient client(trusting());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto result = send(client, {.method = c.method,
                                      .url = tls_peer().base_url() + c.path,
                                      .headers = {{"X-Custom", "hello"}},
                                      .body = c.body});
    ASSERT_TRUE(result.has_value()) << result.error().detail();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(header_or_none(*result, "x-reply"), "yes");
    for (const auto& part : c.echoed) {
      EXPECT_NE(result->body.find(part), std::string::npos) << part << " in " << result->body;
    }
    EXPECT_TRUE(result->body.ends_with(c.tail)) << result->body;
    // An answer to HEAD carries no body. Its row lists no parts, and each string ends with an
    // empty tail, so neither check above would notice a stray body; this one does.
    if (c.echoed.empty()) {
      EXPECT_EQ(result->body, "");
    }
  }
  const auto scripted = send(client, get(tls_peer().base_url() + "/echo?header=X-Scripted:one"));
  ASSERT_TRUE(scripted.has_value());
  // Names are kept in lower case and looked up exactly: the server was told to send "X-Scripted",
  // yet only "x-scripted" finds the value.
  EXPECT_EQ(header_or_none(*scripted, "x-scripted"), "one");
  EXPECT_EQ(header_or_none(*scripted, "X-Scripted"), "(none)");
}

TEST(HttpClientPeer, KeepsTheFinalAnswersHeadersAndDecodesItsBody) {
  HttpOptions options = trusting();
  options.follow_redirects = true;
  options.max_redirects = 5;
  const HttpClient client(options);
  const std::string base = tls_peer().base_url();

  // With this Expect header the server may send an interim answer before it reads the body. The
  // caller must see only the final status and headers, and the body must still arrive whole.
  const auto interim = send(client, {.method = "POST",
                                     .url = base + "/echo?case=continue",
                                     .headers = {{"Expect", "100-continue"}},
                                     .body = "sent after the interim answer"});
  ASSERT_TRUE(interim.has_value()) << interim.error().detail();
  EXPECT_EQ(interim->status, 200);
  EXPECT_EQ(header_or_none(*interim, "x-interim"), "(none)");
  EXPECT_EQ(header_or_none(*interim, "x-reply"), "yes");
  EXPECT_TRUE(interim->body.ends_with("sent after the interim answer"));

  // Two redirects come before the answer, within the limit of 5. The headers x-hop and location
  // belong to the redirects and must not be left over; the length 7 is that of the final body,
  // "arrived".
  const auto followed = send(client, get(base + "/hops/2"));
  ASSERT_TRUE(followed.has_value()) << followed.error().detail();
  EXPECT_EQ(header_or_none(*followed, "x-hop"), "(none)");
  EXPECT_EQ(header_or_none(*followed, "location"), "(none)");
  EXPECT_EQ(header_or_none(*followed, "content-length"), "7");

  // A header value continued on a second line comes back as one value, its parts joined by a
  // single space.
  const auto folded = send(client, get(base + "/folded"));
  ASSERT_TRUE(folded.has_value()) << folded.error().detail();
  EXPECT_EQ(header_or_none(*folded, "x-folded"), "first part second part");

  const auto compressed = send(client, get(base + "/gzip"));
  ASSERT_TRUE(compressed.has_value()) << compressed.error().detail();
  // Each line has 16 bytes, so the decoded body is 1600 bytes long. The client must hand over this
  // text and not the compressed bytes.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "compressed text\n";
  EXPECT_EQ(compressed->body, text);
}

TEST(HttpClientPeer, FollowsRedirectsOnlyWhenAllowedAndUpToTheLimit) {
  struct Case {
    bool follow;
    int max_redirects;
    std::string path;
    std::optional<int> status;  // none: a failure
    std::string body;
  };
  // The path /hops/N takes N redirects to reach the end. The limit is inclusive: three hops pass
  // with a maximum of 3 and fail with 2, and a maximum of 0 fails at the first redirect even
  // though following is on. With following off, the redirect itself is the answer, whatever the
  // maximum.
  const Case cases[] = {
      {false, 5, "/hops/1", 302, ""},         {true, 5, "/hops/3", 200, "arrived"},
      {true, 3, "/hops/3", 200, "arrived"},   {true, 2, "/hops/3", std::nullopt, ""},
      {true, 0, "/hops/1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.max_redirects));
    HttpOptions options = trusting();
    options.follow_redirects = c.follow;
    options.max_redirects = c.max_redirects;
    const std::string url = tls_peer().base_url() + c.path;
    const auto result = send(HttpClient(options), get(url));
    if (!c.status) {
      expect_failure(result, FailureCode::Refused, url);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().detail();
    EXPECT_EQ(result->status, *c.status);
    EXPECT_EQ(result->body, c.body);
  }
  // The default options don't follow redirects, so the caller gets the 302 with its headers and
  // can read the target, given here as a relative path.
  const auto kept = send(HttpClient(trusting()), get(tls_peer().base_url() + "/hops/1"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(header_or_none(*kept, "location"), "/hops/0");
  EXPECT_EQ(header_or_none(*kept, "x-hop"), "1");
}

TEST(HttpClientPeer, HttpsOnlyRefusesPlainAddressesBeforeConnecting) {
  const std::string plain = plain_peer().base_url();
  // The case names in these addresses are markers that the log is searched for at the end, so each
  // must stay unique among all requests to the shared plain server.
  const std::string redirected = plain + "/echo?case=redirected-to-plain";
  struct Case {
    bool https_only;
    std::string url;
    bool succeeds;
  };
  const Case cases[] = {
      {true, plain + "/echo?case=asked-for-plain", false},
      {true, tls_peer().base_url() + "/to?url=" + redirected, false},
      {true, tls_peer().base_url() + "/echo?case=https-only", true},
      {false, plain + "/echo?case=plain-allowed", true},
      {false, tls_peer().base_url() + "/to?url=" + plain + "/echo?case=redirect-allowed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpOptions options = trusting();
    options.https_only = c.https_only;
    options.follow_redirects = true;
    // One redirect is all that the /to cases need, so a refusal there comes from the plain target
    // and not from the redirect limit.
    options.max_redirects = 1;
    const auto result = send(HttpClient(options), get(c.url));
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().detail();
      EXPECT_EQ(result->status, 200);
    } else {
      expect_failure(result, FailureCode::Refused, c.url);
    }
  }
  // A failure alone wouldn't show that nothing was sent, so the server's own log decides. The two
  // allowed requests must appear in it, which proves that the log records such requests at all.
  // The /to requests go to the TLS server, so the markers in their queries don't reach this log.
  const std::string log = plain_peer().log();
  EXPECT_EQ(log.find("asked-for-plain"), std::string::npos) << log;
  EXPECT_EQ(log.find("redirected-to-plain"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /echo?case=plain-allowed"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /echo?case=redirect-allowed"), std::string::npos) << log;
}

TEST(HttpClientPeer, TrustsTheExtraAuthorityAndNoOtherUnknownOne) {
  struct Case {
    std::string extra_ca_file;
    bool succeeds;
  };
  // A file that can't be read doesn't fail when the client is built: it shows in the send, with
  // the same code as an unknown signer.
  const Case cases[] = {
      {tls_peer().ca_file(), true},
      {"", false},
      {plain_peer().ca_file(), false},  // an authority, but not the one that signed
      {"/nonexistent/ca.pem", false},
  };
  const std::string url = tls_peer().base_url() + "/echo?token=secret-in-the-query";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra_ca_file);
    // Starts from the defaults and not from trusting(), so the file under test is the only
    // addition to the trusted authorities.
    HttpOptions options;
    options.extra_ca_file = c.extra_ca_file;
    const auto result = send(HttpClient(options), get(url));
    if (c.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().detail();
      EXPECT_EQ(result->status, 200);
    } else {
      expect_failure(result, FailureCode::Tls, url);
    }
  }
}

TEST(HttpClientPeer, ClassifiesFailuresInWordsWithoutTheAddress) {
  // Must live until the loop ends, since the first case relies on the port staying bound.
  const RefusingPort refusing;
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(refusing.port()) + "/path?token=secret";
  struct Case {
    std::string url;
    FailureCode code;
  };
  // The .invalid domain is reserved and never resolves, so these cases need no network. Refused
  // covers addresses that can't be used as they stand: a scheme that isn't HTTP, port 99999 above
  // the highest port 65535, and an IPv6 literal without its closing bracket.
  const Case cases[] = {
      {refused, FailureCode::Connect},
      {"https://nonexistent.invalid/path?token=secret", FailureCode::Offline},
      // Taken as http://; curl names the host, which here is all of the address.
      {"nonexistent.invalid", FailureCode::Offline},
      {"ftp://127.0.0.1/file?token=secret", FailureCode::Refused},
      {"http://127.0.0.1:99999/path?token=secret", FailureCode::Refused},
      {"http://[::1/path?token=secret", FailureCode::Refused},
      {"", FailureCode::Refused},
  };
  const HttpClient client(trusting());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto result = send(client, get(c.url));
    expect_failure(result, c.code, c.url);
    // Checked again because expect_failure returns only from itself. It looks for the whole
    // address in the detail, while this search also catches a detail that quotes just the query.
    if (!result) {
      EXPECT_EQ(result.error().detail().find("secret"), std::string::npos);
    }
  }
}

TEST(HttpClientPeer, AStalledAnswerEndsAtTheTimeLimit) {
  HttpOptions options = trusting();
  options.total_limit = 500ms;
  const std::string url = tls_peer().base_url() + "/stall";
  const auto started = std::chrono::steady_clock::now();
  const auto result = send(HttpClient(options), get(url));
  expect_failure(result, FailureCode::TimedOut, url);
  // Far above the 500 ms limit, to allow for a slow machine, and below the 60 seconds that
  // send_all gives its runtime, so a client that ignored its limit would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(HttpClientPeer, RefusesABodyOverTheLimit) {
  struct Case {
    std::string path;
    bool fits;
  };
  // The limit itself still fits: 1000 bytes pass and 1001 don't. A chunked answer announces no
  // length, so its bytes have to be counted as they arrive. The gzip body decodes to 1600 bytes.
  const Case cases[] = {
      {"/large?bytes=1000", true},
      {"/large?bytes=1000&chunked=1", true},
      {"/large?bytes=1001", false},
      {"/large?bytes=100000&chunked=1", false},
      // The rest of the announced body never comes: only refusing it up front ends in time.
      {"/large?bytes=10&announce=5000", false},
      // Small on the wire, over the limit once decoded.
      {"/gzip", false},
  };
  HttpOptions options = trusting();
  options.max_body = 1000;
  // Keeps the short body with the large announced length from hanging the test. A client that
  // waited for the rest would end with TimedOut and fail the check for TooLarge.
  options.total_limit = 10s;
  const HttpClient client(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = tls_peer().base_url() + c.path;
    const auto result = send(client, get(url));
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << result.error().detail();
      EXPECT_EQ(result->body, std::string(1000, 'x'));
    } else {
      expect_failure(result, FailureCode::TooLarge, url);
    }
  }
}

// A body sink takes a successful answer's body; another answer's body stays in the answer, for
// the caller to read why.
TEST(HttpClientPeer, ASinkTakesOnlyASuccessfulAnswersBody) {
  const HttpClient client(trusting());
  for (const int status : {200, 404}) {
    SCOPED_TRACE(status);
    std::string taken;
    HttpRequest request = get(tls_peer().base_url() + "/echo?status=" + std::to_string(status));
    // Appends, because a body may come in several pieces. Capturing `taken` by reference works
    // since send() blocks until the runtime has finished.
    request.body_sink = [&](int, std::string_view chunk) {
      taken += chunk;
      return true;
    };
    const auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value()) << result.error().detail();
    EXPECT_EQ(result->status, status);
    // Picks the place where the body belongs for this status. The last check then requires the
    // other place to be empty, so a body delivered to both would fail.
    const std::string& kept = status == 200 ? taken : result->body;
    EXPECT_TRUE(kept.starts_with("GET /echo?status=")) << kept;
    EXPECT_TRUE((status == 200 ? result->body : taken).empty());
  }
}

TEST(HttpClientPeer, SendsFromManyTasksAtOnce) {
  const HttpClient client(trusting());
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 8; ++i) {
    // Path and body both carry the task's number, so an answer handed to the wrong task, or a body
    // mixed up between tasks, shows in the checks below.
    requests.push_back({.method = "POST",
                        .url = tls_peer().base_url() + "/echo?task=" + std::to_string(i),
                        .headers = {},
                        .body = "from task " + std::to_string(i)});
  }
  const auto results = send_all(client, std::move(requests));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << results[i].error().detail();
    // The space after the number is the one that ends the path in the request line, so the number
    // must match in full.
    EXPECT_TRUE(results[i]->body.starts_with("POST /echo?task=" + std::to_string(i) + " "));
    EXPECT_TRUE(results[i]->body.ends_with("from task " + std::to_string(i)));
  }
}

}  // namespace
}  // namespace envelark::net

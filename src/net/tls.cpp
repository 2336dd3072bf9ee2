// TLS client configuration and handshake on OpenSSL through asio::ssl.
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

namespace envelark::net {

namespace {

using asio::ip::tcp;

class TlsStream final : public Stream {
 public:
  // Takes over a connected socket but does no handshake; tls_handshake runs that before it gives
  // the stream out. The stream is built from *config_, so config_ has to be declared, and thus
  // initialised, before it.
  TlsStream(std::shared_ptr<asio::ssl::context> config, tcp::socket socket)
      : config_(std::move(config)), stream_(std::move(socket), *config_) {
    // Only the reads that take what has come already are made on the socket directly, and
    // those must never wait; the stream's own operations are asynchronous either way.
    std::error_code ignored;
    stream_.next_layer().non_blocking(true, ignored);
  }

  // Waits for the first data, then adds whatever else has arrived. With a 64 KiB buffer and four
  // full records already here, the wait gives 16 KiB and take_what_came the other 48. An error met
  // while taking more doesn't spoil the bytes in hand.
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) override {
    auto [ec, count] =
        co_await stream_.async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) count += take_what_came(buffer + count);
    // A server that closes without a TLS goodbye has still ended the stream.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return std::tuple{ec, count};
  }

  asio::awaitable<std::error_code> write_all(asio::const_buffer buffer) override {
    // Raised for the whole of async_write, which may need several socket writes. as_tuple gives a
    // failed write as a code instead of an exception, so the flag is lowered after a failure too.
    writing_ = true;
    auto [ec, written] = co_await asio::async_write(
        stream_, buffer, asio::experimental::as_tuple(asio::use_awaitable));
    writing_ = false;
    (void)written;
    co_return ec;
  }

  // Sends no TLS goodbye. Errors are ignored, which is what makes a second call harmless: on a
  // closed socket both steps merely fail.
  void close() noexcept override {
    std::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  asio::ssl::stream<tcp::socket>& stream() { return stream_; }

 private:
  // What the peer sent meanwhile, decrypted into the rest of the buffer at once: a read
  // otherwise ends with every TLS record (16 KiB at most), and a download then costs a wait on
  // the connection for each. Anything but data (nothing more yet, the end, a failure) ends the
  // taking and is met again by the next read. Not while a write is under way: what TLS reads
  // can call for an answer, which is then written beside it.
  std::size_t take_what_came(asio::mutable_buffer rest) {
    if (writing_) return 0;
    std::size_t taken = 0;
    while (rest.size() > 0) {
      std::error_code ec;
      const std::size_t count = stream_.read_some(rest, ec);
      if (ec || count == 0) break;
      taken += count;
      rest += count;
    }
    return taken;
  }

  std::shared_ptr<asio::ssl::context> config_;  // outlives the stream that points into it
  asio::ssl::stream<tcp::socket> stream_;
  // A plain bool without a lock, so reads and writes of one stream must run on the same strand.
  bool writing_ = false;
};

// Takes the oldest entry of OpenSSL's error queue and empties the rest, so that a later failure
// isn't explained by a stale one. The queue belongs to the thread: call this right after the
// failed call, with no co_await between, since a coroutine may resume on another thread.
std::string library_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, Failure> tls_client_config(
    const TlsTrust& trust) {
  const auto unusable = [](std::string reason) {
    return Failure(FailureCode::Tls, "couldn't set up TLS: " + reason);
  };
  // The asio calls throw while the native OpenSSL ones return 1 for success; both kinds of failure
  // end as the same Tls failure.
  try {
    auto config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = config->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
      return std::unexpected(unusable(library_reason()));
    }
    if (SSL_CTX_set_default_verify_paths(native) != 1)
      return std::unexpected(unusable(library_reason()));
    // Adds to the store filled just above; the system's authorities stay trusted beside the extra
    // ones.
    if (!trust.extra_ca_file.empty() &&
        SSL_CTX_load_verify_locations(native, trust.extra_ca_file.c_str(), nullptr) != 1) {
      return std::unexpected(unusable(library_reason()));
    }
    // Makes a client handshake fail when the certificate doesn't verify. The host name isn't known
    // here; tls_handshake sets it for each connection.
    config->set_verify_mode(asio::ssl::verify_peer);
    return config;
  } catch (const std::system_error& failure) {
    return std::unexpected(unusable(failure.what()));
  }
}

bool is_ip_address(std::string_view host) {
  std::error_code ec;
  asio::ip::make_address(std::string(unbracketed_host(host)), ec);
  return !ec;
}

// Counts the length of the current label and resets it at each dot. In "a..b" the second dot finds
// a count of 0 and fails; "a.." loses one final dot, and the one left fails at the end. The 253
// bytes are counted without the final dot.
bool is_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return label != 0;
}

asio::awaitable<std::expected<std::unique_ptr<Stream>, Failure>> tls_handshake(
    std::unique_ptr<TcpStream> tcp, std::shared_ptr<asio::ssl::context> config, std::string host,
    Duration limit) {
  const auto failed = [&](FailureCode code, std::string reason) {
    return std::unexpected(Failure(code, std::move(reason)).at_host(host));
  };
  // Comes before all uses of the name. `failed` holds `host` by reference, so failures name it
  // without brackets too.
  host = std::string(unbracketed_host(host));
  auto tls = std::make_unique<TlsStream>(std::move(config), std::move(tcp->socket()));
  SSL* ssl = tls->stream().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: "*.example.com" can match, "im*.example.com" can't.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ip = is_ip_address(host);
  // All of this must be set before the handshake, which sends the server name and checks the
  // certificate. An address such as "::1" is compared with the certificate's IP entries and sent
  // no server name, since SNI carries DNS names only.
  if (ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1
         : (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
            SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)) {
    co_return failed(FailureCode::Tls, library_reason());
  }
  auto& stream = tls->stream();
  auto handshake = [](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<std::error_code> {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  // A handshake cut off by the limit has finished by the time this returns, so nothing still uses
  // the stream when it is closed and destroyed below.
  auto outcome = co_await with_timeout(handshake(stream), limit);
  if (!outcome) {
    tls->close();
    co_return failed(FailureCode::TimedOut, "timed out");
  }
  if (const std::error_code ec = *outcome) {
    std::string reason = ec.message();
    // The handshake's own error says only that verification failed; this result tells why, for
    // example an expired certificate or another host name. It is X509_V_OK when the failure had a
    // different cause, and then nothing is added.
    if (long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      reason += ": ";
      reason += X509_verify_cert_error_string(verify);
    }
    tls->close();
    co_return failed(FailureCode::Tls, std::move(reason));
  }
  co_return std::unique_ptr<Stream>(std::move(tls));
}

namespace {

asio::awaitable<std::expected<std::unique_ptr<Stream>, Failure>> checked_handshake(
    std::unique_ptr<TcpStream> tcp, std::shared_ptr<asio::ssl::context> config, std::string host,
    Duration limit) {
  // Refused before any TLS is sent; `tcp` goes with this coroutine, which closes the connection.
  if (!is_dns_name(host) && !is_ip_address(host)) {
    co_return std::unexpected(Failure(FailureCode::Offline, "bad host name").at_host(host));
  }
  co_return co_await tls_handshake(std::move(tcp), std::move(config), std::move(host), limit);
}

}  // namespace

// `opening` is a reference read again after the connect, so the caller must keep it alive until
// the coroutine ends. The two limits run one after the other: 10 s and 5 s allow 15 s in all.
asio::awaitable<std::expected<std::unique_ptr<Stream>, Failure>> open_stream(
    const StreamOpening& opening) {
  auto tcp = co_await connect_tcp(opening.host, opening.port, opening.connect_limit);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  if (opening.keep_alive) (void)keep_alive(**tcp, *opening.keep_alive);
  if (!opening.tls) co_return std::unique_ptr<Stream>(std::move(*tcp));
  co_return co_await checked_handshake(std::move(*tcp), opening.tls, opening.host,
                                       opening.tls_limit);
}

// Takes `plain` for good: on failure the connection is dropped, not given back.
asio::awaitable<std::expected<std::unique_ptr<Stream>, Failure>> start_tls(
    std::unique_ptr<Stream> plain, std::shared_ptr<asio::ssl::context> config, std::string host,
    Duration limit) {
  // The cast gives null for a stream that is already TLS, and `plain` then still owns it.
  // Otherwise both pointers hold the same object until `plain` lets go below, so nothing may
  // return or throw in between.
  std::unique_ptr<TcpStream> tcp(dynamic_cast<TcpStream*>(plain.get()));
  if (!tcp) {
    co_return std::unexpected(
        Failure(FailureCode::Tls, "the connection is encrypted already").at_host(host));
  }
  (void)plain.release();
  co_return co_await checked_handshake(std::move(tcp), std::move(config), std::move(host), limit);
}

}  // namespace envelark::net

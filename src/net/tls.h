// TLS for the mail clients: a verifying client configuration, the handshake over TCP, and the
// opening of a mail server connection (TCP, then TLS from the first byte or by an upgrade later).
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/stream.h"

namespace asio::ssl {
class context;
}

namespace envelark::net {

// Which certificate authorities a client trusts: always the system's store; tests add their own
// authority by file (nothing else sets it).
struct TlsTrust {
  std::string extra_ca_file;
};

// A fresh client configuration: TLS 1.2 and 1.3 with the library's default suites and groups,
// server certificates verified against the system store, no client certificate, no ALPN. The
// failure is Tls with the library's reason.
std::expected<std::shared_ptr<asio::ssl::context>, Failure> tls_client_config(
    const TlsTrust& trust);

// An IPv4 or IPv6 address, the latter with or without its square brackets.
bool is_ip_address(std::string_view host);
// A host name usable as a TLS server name: dot-separated labels of letters, digits, hyphens and
// underscores, none empty or longer than 63 bytes, at most 253 bytes in all, one final dot allowed.
bool is_dns_name(std::string_view host);

// Runs the client handshake on `tcp` within `limit`, checking the certificate chain and that it
// names `host` (a DNS name, sent as SNI, or an IP address, brackets taken off). The failure names
// the host, with code TimedOut and the detail "timed out", or Tls and the TLS library's text, with
// the certificate check's own words when that failed.
asio::awaitable<std::expected<std::unique_ptr<Stream>, Failure>> tls_handshake(
    std::unique_ptr<TcpStream> tcp, std::shared_ptr<asio::ssl::context> config, std::string host,
    Duration limit);

// How a connection to a mail server is opened.
struct StreamOpening {
  std::string host;
  std::uint16_t port = 0;
  // TLS from the first byte with this configuration; none: plain text (until start_tls, if ever).
  std::shared_ptr<asio::ssl::context> tls;
  Duration connect_limit{};  // resolving and connecting, all addresses
  Duration tls_limit{};      // the handshake
  std::optional<KeepAlive> keep_alive;
};

// TCP (connect_tcp), the keep-alive probes when asked for (a connection that can't have them
// still works, just less watchfully), then the TLS handshake when the opening has a
// configuration. A host that is neither a DNS name nor an IP address can't be checked against a
// certificate: Offline "bad host name". The failure names the host.
asio::awaitable<std::expected<std::unique_ptr<Stream>, Failure>> open_stream(
    const StreamOpening& opening);

// The handshake on a connection opened in plain text, once its server agreed to encrypt it (as
// tls_handshake, with the host checked as open_stream does). Tls when it is encrypted already.
asio::awaitable<std::expected<std::unique_ptr<Stream>, Failure>> start_tls(
    std::unique_ptr<Stream> plain, std::shared_ptr<asio::ssl::context> config, std::string host,
    Duration limit);

}  // namespace envelark::net

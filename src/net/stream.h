// Byte streams to servers: plain TCP or TLS over TCP, read and written from coroutines.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "base/failure.h"
#include "net/timeout.h"

namespace envelark::net {

// One connection to a server. Failures are error codes, never exceptions, so that a caller can
// race a read against a timer; the end of the stream is asio::error::eof.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<std::error_code> write_all(asio::const_buffer buffer) = 0;
  // Drops the connection at once, without any goodbye of the protocol above; idempotent.
  virtual void close() noexcept = 0;
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) override;
  asio::awaitable<std::error_code> write_all(asio::const_buffer buffer) override;
  void close() noexcept override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// TCP keep-alive: once the connection has carried nothing for `idle`, the system sends a probe
// every `interval`, and after `probes` unanswered ones gives the connection up, so that waits on
// a connection whose other end is gone (a dropped NAT entry, a network left behind) fail.
struct KeepAlive {
  Duration idle;
  Duration interval;
  int probes = 0;
};
// The failure is the system's, for the first option it refused.
std::error_code keep_alive(TcpStream& stream, const KeepAlive& keep_alive);

// The host as the resolver and the certificate check take it: an IPv6 address without the square
// brackets a server address writes it in ("[::1]" is "::1"); any other host as it is.
std::string_view unbracketed_host(std::string_view host);

// The failure of a read or write on an open connection: Closed for its end (end of stream, reset,
// broken pipe, a TLS stream cut short), TimedOut and Offline where the system says so.
Failure transport_failure(const std::error_code& ec);

// Resolves `host` (brackets taken off) on the blocking pool and tries its addresses in the
// resolver's order, all within `limit`, with delayed sending switched off. The failure names the
// host; its code is Offline for a name that doesn't resolve or a network without a way there,
// Connect for a host that didn't take the connection, TimedOut for the limit; its detail is a
// short reason: "timed out", the resolver's or the system's text for the last address tried, or
// "could not resolve to any address".
asio::awaitable<std::expected<std::unique_ptr<TcpStream>, Failure>> connect_tcp(std::string host,
                                                                                std::uint16_t port,
                                                                                Duration limit);

}  // namespace envelark::net

// Plain TCP streams and connecting to a server by name.
#include "net/stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/write.hpp>
#include <vector>

#include "net/blocking.h"

namespace envelark::net {

namespace {

using asio::ip::tcp;

// A failure text that isn't empty marks a failed look-up. Both members can be empty when no entry
// was usable.
struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string failure;
};

// A connection attempt's system error: the network has no way there, the host took too long, or
// the host itself said no.
FailureCode connect_failure_code(const std::error_code& ec) {
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
      ec == asio::error::network_down) {
    return FailureCode::Offline;
  }
  if (ec == asio::error::timed_out) return FailureCode::TimedOut;
  // Everything else lands here, a refused connection included.
  return FailureCode::Connect;
}

// getaddrinfo blocks its thread, so connect_any runs this through run_blocking and not on the
// runtime.
Resolved resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const auto service = std::to_string(port);
  Resolved resolved;
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    // For EAI_SYSTEM the cause is in errno, which has to be read before another call changes it.
    resolved.failure = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
    return resolved;
  }
  for (auto* entry = list; entry != nullptr; entry = entry->ai_next) {
    tcp::endpoint endpoint;
    // An address larger than the endpoint's storage would overrun it in the copy below.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    resolved.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return resolved;
}

// Tries the addresses one after another in the resolver's order. The first that connects wins; if
// none does, the last error is reported.
asio::awaitable<std::expected<std::unique_ptr<TcpStream>, Failure>> connect_any(
    std::string host, std::uint16_t port) {
  // The task owns its copy of the name, as it runs on another thread and must not depend on this
  // coroutine's variables.
  auto look_up = [name = std::string(unbracketed_host(host)), port] { return resolve(name, port); };
  auto resolved = co_await run_blocking(std::move(look_up));
  if (!resolved.failure.empty()) {
    co_return std::unexpected(Failure(FailureCode::Offline, std::move(resolved.failure)));
  }
  // Returned unchanged only when the look-up succeeded but left no endpoint to try.
  Failure last_failure(FailureCode::Offline, "could not resolve to any address");
  auto executor = co_await asio::this_coro::executor;
  for (const auto& endpoint : resolved.endpoints) {
    tcp::socket socket(executor);
    auto [ec] =
        co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      // A connection without this option still works, so failing to set it doesn't fail the
      // connect.
      std::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::make_unique<TcpStream>(std::move(socket));
    }
    last_failure = Failure(connect_failure_code(ec), ec.message());
  }
  co_return std::unexpected(last_failure);
}

}  // namespace

// The resolver wants IPv6 literals bare: "[::1]" becomes "::1", while "[abc]" is no IPv6 address
// and comes back unchanged. The result points into the caller's string, which must outlive it.
std::string_view unbracketed_host(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  const std::string_view inside = host.substr(1, host.size() - 2);
  std::error_code ec;
  asio::ip::make_address_v6(std::string(inside), ec);
  return ec ? host : inside;
}

std::error_code keep_alive(TcpStream& stream, const KeepAlive& keep_alive) {
  // The kernel takes whole seconds and rejects 0. The cast cuts fractions off, so 2500 ms gives 2,
  // and 500 ms would give 0 but is raised to 1.
  const auto seconds = [](Duration duration) {
    return static_cast<int>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
  };
  const int handle = stream.socket().native_handle();
  const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                         {IPPROTO_TCP, TCP_KEEPIDLE},
                                         {IPPROTO_TCP, TCP_KEEPINTVL},
                                         {IPPROTO_TCP, TCP_KEEPCNT}};
  // Paired with `options` by position, so both lists must keep the same order.
  const int values[] = {1, seconds(keep_alive.idle), seconds(keep_alive.interval),
                        keep_alive.probes};
  for (std::size_t i = 0; i < std::size(options); ++i) {
    if (::setsockopt(handle, options[i].first, options[i].second, &values[i], sizeof(int)) != 0) {
      // Stops at the first failure; options set before it stay in force.
      return {errno, std::system_category()};
    }
  }
  return {};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TcpStream::read_some(
    asio::mutable_buffer buffer) {
  co_return co_await socket_.async_read_some(buffer,
                                             asio::experimental::as_tuple(asio::use_awaitable));
}

// May take several partial writes, so the buffer must stay valid, and no other write may start on
// this stream, until it returns.
asio::awaitable<std::error_code> TcpStream::write_all(asio::const_buffer buffer) {
  auto [ec, written] = co_await asio::async_write(
      socket_, buffer, asio::experimental::as_tuple(asio::use_awaitable));
  (void)written;
  co_return ec;
}

void TcpStream::close() noexcept {
  // These overloads report errors here instead of throwing, which would end the program in a
  // noexcept function. Shutdown fails, for one, when the peer has already gone.
  std::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Failure transport_failure(const std::error_code& ec) {
  if (ec == asio::error::timed_out) return Failure(FailureCode::TimedOut, ec.message());
  if (ec == asio::error::network_unreachable || ec == asio::error::network_down ||
      ec == asio::error::host_unreachable) {
    return Failure(FailureCode::Offline, ec.message());
  }
  // Unlike connect_failure_code, the remaining errors, end of file among them, mean that an
  // existing connection was lost.
  return Failure(FailureCode::Closed, ec.message());
}

asio::awaitable<std::expected<std::unique_ptr<TcpStream>, Failure>> connect_tcp(std::string host,
                                                                                std::uint16_t port,
                                                                                Duration limit) {
  // One limit covers the look-up and all attempts together. An empty outer value means that time
  // ran out; the inner one holds the stream or the failure.
  auto connected = co_await with_timeout(connect_any(host, port), limit);
  if (!connected)
    co_return std::unexpected(Failure(FailureCode::TimedOut, "timed out").at_host(host));
  if (!*connected) co_return std::unexpected(std::move(connected->error().at_host(host)));
  co_return std::move(**connected);
}

}  // namespace envelark::net

// Connecting by name: a listening port, a closed one, and the host-name checks for TLS.
#include "net/stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "net/tls.h"

namespace envelark::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Runs one connect_tcp to its end on the caller's context and hands back its outcome. The
// coroutine refers to locals of this function, which works because io.run() returns only once the
// coroutine has finished. A stream in the result still uses `io`, so the context must outlive it.
std::expected<std::unique_ptr<TcpStream>, Failure> connect_now(asio::io_context& io,
                                                               std::uint16_t port,
                                                               std::string host = "localhost") {
  std::expected<std::unique_ptr<TcpStream>, Failure> result;
  auto run = [&]() -> asio::awaitable<void> { result = co_await connect_tcp(host, port, 5s); };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  // A context that ran out of work stays stopped, and a second call on it would come back at once
  // with the untouched initial result; restart makes it usable again.
  io.restart();
  return result;
}

TEST(ConnectTcp, ReachesAListeningPortAndNamesTheRefusal) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and this constructor also starts listening. Nothing
  // here accepts: the system completes the connection from the backlog by itself.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto open_port = acceptor.local_endpoint().port();
  auto connected = connect_now(io, open_port);
  ASSERT_TRUE(connected) << connected.error().detail();

  acceptor.close();
  auto refused = connect_now(io, open_port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "Connection refused");
  // The host answered and said no: not the user's network.
  EXPECT_EQ(refused.error().code(), FailureCode::Connect);
  EXPECT_EQ(refused.error().host(), "localhost");
}

// A server address writes an IPv6 address in brackets; the resolver never sees them.
TEST(ConnectTcp, ReachesABracketedIpv6Address) {
  asio::io_context io;
  std::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v6(), ec);
  // Errors go to `ec` instead of being thrown, so that a machine without IPv6 skips the test
  // rather than failing it.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  for (const std::string host : {"[::1]", "::1"}) {
    auto connected = connect_now(io, port, host);
    ASSERT_TRUE(connected) << host << ": " << connected.error().detail();
    EXPECT_EQ((*connected)->socket().remote_endpoint().address(), asio::ip::make_address("::1"));
  }
}

TEST(HostNames, DnsNamesAndAddresses) {
  struct Case {
    std::string host;
    bool dns;
    bool ip;
  };
  const Case cases[] = {
      {"imap.example.com", true, false},
      {"localhost", true, false},
      {"example.com.", true, false},
      {"127.0.0.1", true, true},
      {"::1", false, true},
      {"[::1]", false, true},  // as a server address writes it
      {"[127.0.0.1]", false, false},
      {"[::1", false, false},
      {"::1]", false, false},
      {"", false, false},
      {"a..b", false, false},
      {"bad host", false, false},
      {"-.x", true, false},
      {std::string(64, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dns_name(c.host), c.dns) << c.host;
    EXPECT_EQ(is_ip_address(c.host), c.ip) << c.host;
  }
}

}  // namespace
}  // namespace envelark::net

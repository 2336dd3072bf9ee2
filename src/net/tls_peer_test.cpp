// Reading over TLS from a server of the test's own on the loopback address.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <future>
#include <string>
#include <thread>

#include "net/stream.h"
#include "net/tls.h"
#include "peers.h"

namespace envelark::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The bytes of the server's `n`th write: each write is a TLS record of its own.
std::string piece(int n, std::size_t size) {
  return std::string(size, static_cast<char>('a' + n % 26));
}

// A read hands on every record that has come by then, not only the first (a download would
// otherwise wait on the connection once per record), and what the reads hand on is the peer's
// bytes in their order, up to the end the peer makes.
TEST(TlsReads, AReadTakesEveryRecordThatHasComeAndTheBytesStayInOrder) {
  peers::TempDir dir("envelark-tls-reads");
  const peers::TestCa ca = peers::make_test_ca(dir.path());

  constexpr int kFirstWrites = 40;
  constexpr std::size_t kFirstSize = 1'000;
  constexpr int kLaterWrites = 100;
  constexpr std::size_t kLaterSize = 3'000;
  std::string expected;
  for (int n = 0; n < kFirstWrites; ++n) expected += piece(n, kFirstSize);
  for (int n = 0; n < kLaterWrites; ++n) expected += piece(n, kLaterSize);

  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::ssl::context server_config(asio::ssl::context::tls_server);
  server_config.use_certificate_chain_file(ca.cert_file);
  server_config.use_private_key_file(ca.key_file, asio::ssl::context::pem);
  std::promise<void> first_sent;
  std::promise<void> first_read;
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> stream(acceptor.accept(), server_config);
    stream.handshake(asio::ssl::stream_base::server);
    for (int n = 0; n < kFirstWrites; ++n) asio::write(stream, asio::buffer(piece(n, kFirstSize)));
    first_sent.set_value();
    first_read.get_future().wait();
    for (int n = 0; n < kLaterWrites; ++n) asio::write(stream, asio::buffer(piece(n, kLaterSize)));
    std::error_code ignored;
    stream.shutdown(ignored);
  });

  std::size_t first_count = 0;
  std::string received;
  std::error_code last;
  asio::io_context io;
  auto client = [&]() -> asio::awaitable<void> {
    auto config = tls_client_config({ca.ca_file});
    auto tcp_stream = co_await connect_tcp("127.0.0.1", port, 5s);
    if (!config || !tcp_stream) co_return;
    auto stream = co_await tls_handshake(std::move(*tcp_stream), *config, "127.0.0.1", 5s);
    if (!stream) co_return;
    first_sent.get_future().wait();
    std::this_thread::sleep_for(200ms);  // every record of the first writes is here by now
    std::string buffer(64 * 1024, '\0');
    auto [ec, count] = co_await (*stream)->read_some(asio::buffer(buffer));
    first_count = count;
    received.append(buffer, 0, count);
    first_read.set_value();
    for (;;) {
      auto [more_ec, more] = co_await (*stream)->read_some(asio::buffer(buffer));
      received.append(buffer, 0, more);
      if (more_ec) {
        last = more_ec;
        break;
      }
    }
  };
  asio::co_spawn(io, client(), asio::detached);
  io.run();
  server.join();

  EXPECT_EQ(first_count, kFirstWrites * kFirstSize);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(last, asio::error::eof);
}

}  // namespace
}  // namespace envelark::net

// Helpers for the provider's tests: recorded server answers, and running a coroutine to its end.
#pragma once
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "provider-imap/provider.h"

namespace envelark::imap {

// A password provider for alice at `imap_address` with limits short enough for tests, trusting
// the test server's own authority.
inline ImapProvider test_provider(std::string imap_address, std::string ca_file) {
  auto provider = new_imap_provider_password(std::move(imap_address), "smtps://localhost", "alice");
  provider.connect.connect_limit = std::chrono::seconds(5);
  provider.connect.tls_limit = std::chrono::seconds(5);
  provider.connect.wait_limit = std::chrono::seconds(5);
  provider.connect.extra_ca_file = std::move(ca_file);
  return provider;
}

inline std::string read_testdata(const std::string& name) {
  std::ifstream file(std::string(ENVELARK_TESTDATA) + "/" + name, std::ios::binary);
  if (!file) throw std::runtime_error("missing test data " + name);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Runs `operation` on `io` until it finishes and returns its result.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace envelark::imap

#include <ostream>

#include "mail-provider/sync_error.h"

namespace envelark::provider {

// Lets test failures show a SyncError as its code, text, protocol code and host.
inline void PrintTo(const SyncError& error, std::ostream* out) {
  const Failure& failure = error.failure();
  *out << failure_code_name(failure.code()) << "(\"" << failure.detail() << "\"";
  if (!failure.protocol_code().empty()) *out << " " << failure.protocol_code();
  if (!failure.host().empty()) *out << " at " << failure.host();
  *out << ")";
}

}  // namespace envelark::provider

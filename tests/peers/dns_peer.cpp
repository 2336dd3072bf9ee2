// Starting dnsmasq on a free loopback port and waiting until it answers.
#include "dns_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>

namespace envelark::peers {

namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A UDP port that was free a moment ago; the caller retries if another process takes it first.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free UDP port");
  return ntohs(address.sin_port);
}

// Whether a query for the root's NS records gets any answer (a refusal counts) within `limit`.
bool answers(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in address = loopback(port);
  // Header: id 1, recursion desired, one question; then the root name, type NS, class IN.
  const std::array<unsigned char, 17> query = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  bool answered = false;
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == static_cast<ssize_t>(query.size())) {
    pollfd p{fd, POLLIN, 0};
    std::array<unsigned char, 512> reply{};
    answered = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
               ::recv(fd, reply.data(), reply.size(), 0) >= 12;
  }
  ::close(fd);
  return answered;
}

}  // namespace

Dnsmasq::Dnsmasq(const std::vector<std::string>& records) : dir_("envelark-dns") {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_udp_port();
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--log-queries",
                                     "--log-facility=" + dir_.path() + "/log",
                                     "--pid-file=" + dir_.path() + "/pid"};
    argv.insert(argv.end(), records.begin(), records.end());
    server_ = std::make_unique<Process>(argv, dir_.path() + "/server.out", false);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && server_->running()) {
      if (answers(port_, 100ms)) return;
    }
    server_->stop();  // most likely the port was taken meanwhile: try another
  }
  throw std::runtime_error("dnsmasq didn't start: " + read_file(dir_.path() + "/server.out") +
                           read_file(dir_.path() + "/log"));
}

Dnsmasq::~Dnsmasq() {
  if (server_) server_->stop();
}

std::string Dnsmasq::log() const { return read_file(dir_.path() + "/log"); }

}  // namespace envelark::peers

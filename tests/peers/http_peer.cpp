// Starting the scripted HTTP server.
#include "http_peer.h"

#include <chrono>
#include <stdexcept>

namespace envelark::peers {

using namespace std::chrono_literals;

HttpPeer::HttpPeer(Options options)
    : dir_("envelark-http"), ca_(make_test_ca(dir_.path())), tls_(options.tls) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(ENVELARK_PEERS_DIR) + "/http_peer.py", dir_.path() + "/log"};
  if (tls_) argv.insert(argv.end(), {"--tls", ca_.cert_file, ca_.key_file});
  server_ = std::make_unique<Process>(argv, dir_.path() + "/server.out", true);
  const std::string line = server_->read_line(10s);
  if (!line.starts_with("PORT ")) {
    throw std::runtime_error("the HTTP peer didn't start: " +
                             read_file(dir_.path() + "/server.out"));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::string HttpPeer::base_url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string HttpPeer::log() const { return read_file(dir_.path() + "/log"); }

}  // namespace envelark::peers

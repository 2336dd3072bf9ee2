// Starting the scripted HTTP server.
#include "http_peer.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace envelark::peers {

using namespace std::chrono_literals;

// The certificate is made even for a plain server, so ca_file() names a file in both cases. The
// routes file is only named here; script() first writes it.
HttpPeer::HttpPeer(Options options)
    : dir_("envelark-http"), ca_(make_test_ca(dir_.path(), options.dns_name)), tls_(options.tls) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ENVELARK_PEERS_DIR) + "/http_peer.py",
                                   dir_.path() + "/log", "--routes", dir_.path() + "/routes.json"};
  if (tls_) argv.insert(argv.end(), {"--tls", ca_.cert_file, ca_.key_file});
  server_ = std::make_unique<Process>(argv, dir_.path() + "/server.out", true);
  // The server chooses its own port and reports it in its first line. Waiting for that line also
  // means that no request is sent too early.
  const std::string line = server_->read_line(10s);
  if (!line.starts_with("PORT ")) {
    throw std::runtime_error("the HTTP peer didn't start: " +
                             read_file(dir_.path() + "/server.out"));
  }
  // "PORT 8123" gives 8123: the number starts after five characters.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::string HttpPeer::base_url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string HttpPeer::log() const { return read_file(dir_.path() + "/log"); }

// Each character other than a letter or digit becomes "_", so "/mail/x" maps to "request_mail_x"
// in the server's folder. script() passes this name to the server and last_request() reads it
// back.
std::string HttpPeer::request_file(const std::string& path) const {
  std::string name;
  // isalnum is undefined for negative values, which a plain char may hold.
  for (char c : path) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return dir_.path() + "/request" + name;
}

std::string HttpPeer::last_request(const std::string& path) const {
  return read_file(request_file(path));
}

// The server's file is replaced whole, so routes_ keeps the earlier scripts and all of them are
// written again.
void HttpPeer::script(const std::string& path, Route route) {
  routes_[path] = std::move(route);
  nlohmann::json routes = nlohmann::json::object();
  int n = 0;
  for (const auto& [scripted, answer] : routes_) {
    // Bodies go to files of their own: they may hold any bytes, which JSON text can't carry.
    const std::string body_file = dir_.path() + "/body-" + std::to_string(n++);
    // The temporary stream closes at the end of the statement, so the body is complete before the
    // routes name it.
    std::ofstream(body_file, std::ios::binary) << answer.body;
    nlohmann::json headers = nlohmann::json::array();
    // Pairs in an array, unlike the keys of an object, keep their order and let a header name
    // occur twice.
    for (const auto& [name, value] : answer.headers) headers.push_back({name, value});
    routes[scripted] = {{"status", answer.status},
                        {"headers", headers},
                        {"body_file", body_file},
                        {"stall", answer.stall},
                        {"cut_after", answer.cut_after},
                        {"cut_every_time", answer.cut_every_time},
                        {"request_file", request_file(scripted)}};
  }
  // Replaced in one step, so that the server never reads half a file.
  const std::string file = dir_.path() + "/routes.json";
  std::ofstream(file + ".new", std::ios::binary) << routes.dump();
  if (std::rename((file + ".new").c_str(), file.c_str()) != 0) {
    throw std::runtime_error("can't script the HTTP peer");
  }
}

}  // namespace envelark::peers

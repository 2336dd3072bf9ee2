// The scripted HTTP server for the HTTP client's tests (http_peer.py), plain or over TLS.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peers.h"

namespace envelark::peers {

// See http_peer.py for its routes. The TLS server's certificate comes from a test authority
// of its own and names `dns_name` and the loopback addresses.
class HttpPeer {
 public:
  struct Options {
    bool tls = true;
    std::string dns_name = "localhost";
  };

  // What a scripted path answers, whatever the query.
  struct Route {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    bool stall = false;  // never answer
    // The whole length announced and only this many bytes sent before the connection is cut:
    // for the first request of the path only (later ones get everything), or for every request
    // with `cut_every_time`. Zero: not cut. A request for "bytes=N-" of a 200 route gets 206
    // and the rest from N.
    std::size_t cut_after = 0;
    bool cut_every_time = false;
  };

  explicit HttpPeer(Options options);
  HttpPeer() : HttpPeer(Options{}) {}

  std::uint16_t port() const { return port_; }
  // "https://localhost:port" or "http://127.0.0.1:port", to which a route's path is added.
  std::string base_url() const;
  const std::string& ca_file() const { return ca_.ca_file; }
  // The requests received so far, "<method> <path>" per line.
  std::string log() const;

  // Scripts `path`, replacing its earlier script; a scripted path answers before the built-in
  // routes. Takes effect with the next request.
  void script(const std::string& path, Route route);
  // The last request a scripted path received: its request line, header lines, a blank line and
  // its body exactly as sent; empty text before the first.
  std::string last_request(const std::string& path) const;

 private:
  std::string request_file(const std::string& path) const;
  TempDir dir_;
  TestCa ca_;
  bool tls_;
  std::map<std::string, Route> routes_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace envelark::peers

// dnsmasq serving a test's own DNS records on a loopback port, for the look-up and discovery
// tests.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"

namespace envelark::peers {

// Answers only from the records it is given: no upstream servers, no hosts file, no system
// configuration. Each record is one dnsmasq option, such as
// "--mx-host=example.test,mx.example.test,10",
// "--srv-host=_imaps._tcp.example.test,imap.example.test,993",
// "--txt-record=example.test,one,two" or "--dns-rr=example.test,16,03616263" (raw record data
// in hexadecimal); "--local=/test/" makes it answer "no such name" for the other names under
// that domain instead of refusing them.
class Dnsmasq {
 public:
  explicit Dnsmasq(const std::vector<std::string>& records);
  ~Dnsmasq();

  // UDP and TCP on 127.0.0.1.
  std::uint16_t port() const { return port_; }
  // What it logged, queries included.
  std::string log() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace envelark::peers

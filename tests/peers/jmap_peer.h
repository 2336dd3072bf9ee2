// The scripted JMAP server (jmap_server.py) over TLS with a test authority of its own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"

namespace envelark::peers {

// See jmap_server.py for the script's form. It takes only the bearer token "good".
class JmapPeer {
 public:
  JmapPeer();

  std::uint16_t port() const { return port_; }
  // "https://localhost:port", the service's base URL.
  std::string base_url() const;
  const std::string& ca_file() const { return ca_.ca_file; }

  // Replaces the script (JSON text); takes effect with the next request. Counting the turns of
  // each method's replies goes on from where it was.
  void script(const std::string& json) const;
  // The requests so far, one JSON object each (method, path, auth, accept, last_event_id, body).
  std::vector<std::string> requests() const;
  // For each endless answer the client stopped reading so far, the bytes of body the server got
  // rid of: what the client read and what was still in the sockets' buffers.
  std::vector<std::uint64_t> endless_sent() const;

  // A session object for the script: api, download, upload and event-source URLs on this
  // server, mail and core capabilities, primary accounts for both naming "A1".
  static std::string default_session();
  // An Email object with every property the program fetches: id "E1" in mailbox "M1", from Erin
  // to dave@example.org, with this subject and a short plain-text body.
  static std::string sample_email(const std::string& subject);

 private:
  TempDir dir_;
  TestCa ca_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace envelark::peers

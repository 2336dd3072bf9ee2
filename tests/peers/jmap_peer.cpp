// Starting the scripted JMAP server.
#include "jmap_peer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace envelark::peers {

using namespace std::chrono_literals;

// The server gets dir_ as its working folder: the script goes in through it, and the log and the
// byte counts come out of it.
JmapPeer::JmapPeer() : dir_("envelark-jmap"), ca_(make_test_ca(dir_.path(), "localhost")) {
  server_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/python3",
                               std::string(ENVELARK_PEERS_DIR) + "/jmap_server.py", dir_.path(),
                               ca_.cert_file, ca_.key_file},
      dir_.path() + "/server.out", true);
  // Waits at most ten seconds for the server to report its port; anything else is taken as a
  // failed start, and its output goes into the error.
  const std::string line = server_->read_line(10s);
  if (!line.starts_with("PORT ")) {
    throw std::runtime_error("the JMAP peer didn't start: " +
                             read_file(dir_.path() + "/server.out"));
  }
  // "PORT 8123" gives 8123.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::string JmapPeer::base_url() const { return "https://localhost:" + std::to_string(port_); }

void JmapPeer::script(const std::string& json) const {
  // Replaced in one step, so that the server never reads half a file.
  const std::string file = dir_.path() + "/script.json";
  // The temporary stream closes at the end of this statement, so the new file is complete before
  // it is renamed.
  std::ofstream(file + ".new", std::ios::binary) << json;
  if (std::rename((file + ".new").c_str(), file.c_str()) != 0) {
    throw std::runtime_error("can't script the JMAP peer");
  }
}

// Splits the log at its line ends, so the oldest request comes first and an empty log gives an
// empty list.
std::vector<std::string> JmapPeer::requests() const {
  std::istringstream lines(read_file(dir_.path() + "/log"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// Reads numbers until one can't be read. While the file doesn't exist, the list is empty.
std::vector<std::uint64_t> JmapPeer::endless_sent() const {
  std::ifstream lines(dir_.path() + "/sent");
  std::vector<std::uint64_t> out;
  for (std::uint64_t sent = 0; lines >> sent;) out.push_back(sent);
  return out;
}

// The URLs are relative, so the text needs no port and the client has to resolve them against the
// server's address. The names in braces are templates that the client fills in.
std::string JmapPeer::default_session() {
  return R"({"capabilities":{"urn:ietf:params:jmap:core":{"maxObjectsInGet":500},)"
         R"("urn:ietf:params:jmap:mail":{}},)"
         R"("accounts":{"A1":{"name":"a","isPersonal":true,"accountCapabilities":{}}},)"
         R"("primaryAccounts":{"urn:ietf:params:jmap:core":"A1","urn:ietf:params:jmap:mail":"A1"},)"
         R"("username":"alice@example.org","apiUrl":"/jmap/api",)"
         R"("downloadUrl":"/jmap/download/{accountId}/{blobId}/{name}?type={type}",)"
         R"("uploadUrl":"/jmap/upload/{accountId}/",)"
         R"("eventSourceUrl":"/jmap/events?types={types}&closeafter={closeafter}&ping={ping}",)"
         R"("state":"s1"})";
}

// The subject is put into the JSON as it is, so the caller must escape it first: a quote is passed
// as a backslash and a quote. The text body's part "1" finds its text, "hello", under the same key
// in bodyValues.
std::string JmapPeer::sample_email(const std::string& subject) {
  return R"({"id":"E1","blobId":"B1","threadId":"T1","mailboxIds":{"M1":true},"keywords":{},)"
         R"("receivedAt":"2025-12-01T10:00:00Z","sentAt":"2025-12-01T10:00:00Z","size":10,)"
         R"("subject":")" +
         subject +
         R"(","from":[{"name":"Erin","email":"erin@example.net"}],)"
         R"("to":[{"name":null,"email":"dave@example.org"}],"messageId":["p1@example.net"],)"
         R"("textBody":[{"partId":"1","type":"text/plain"}],"htmlBody":[],"attachments":[],)"
         R"("bodyValues":{"1":{"value":"hello"}},"preview":"hello","headers":[]})";
}

}  // namespace envelark::peers

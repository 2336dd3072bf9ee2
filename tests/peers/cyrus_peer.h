// Cyrus IMAP 3.6 as a real JMAP server: its Debian packages unpacked by scripts/setup, run from a
// folder of its own with a configuration made here, users in a sasldb, JWT bearer tokens the
// harness signs, and submission relayed to an SMTP server of the test's choosing.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "peers.h"

namespace envelark::peers {

class Cyrus {
 public:
  struct Options {
    // Users with their passwords; an address as user name is the account's own address.
    std::map<std::string, std::string> users = {{"dave@example.org", "secret"}};
    // Where submitted mail goes (plain SMTP on 127.0.0.1, no sign-in); none: nowhere.
    std::optional<std::uint16_t> smtp_port;
  };

  explicit Cyrus(Options options);
  Cyrus() : Cyrus(Options{}) {}
  ~Cyrus();
  Cyrus(const Cyrus&) = delete;
  Cyrus& operator=(const Cyrus&) = delete;

  // "https://localhost:port", the JMAP service's base URL.
  std::string base_url() const;
  std::uint16_t imap_port() const { return imap_port_; }
  const std::string& ca_file() const { return ca_.ca_file; }

  // A bearer token for the user, signed with the server's key and issued now.
  std::string token(const std::string& user) const;

  // Stores a message (RFC 5322 text) in the user's mailbox over IMAP, as another client would.
  void append(const std::string& user, const std::string& mailbox,
              const std::string& message) const;

 private:
  void write_config(const Options& options);
  bool launch();
  // One IMAP session: LOGIN, the commands given (each answered before the next), LOGOUT. The
  // commands may hold literals, sent whole (LITERAL+). Throws when a command isn't answered OK.
  void imap_session(const std::string& user, const std::vector<std::string>& commands) const;

  TempDir dir_;
  TestCa ca_;
  std::string root_;
  std::string jwt_secret_;
  std::map<std::string, std::string> users_;
  std::uint16_t imap_port_ = 0;
  std::uint16_t https_port_ = 0;
  std::unique_ptr<Process> master_;
};

}  // namespace envelark::peers

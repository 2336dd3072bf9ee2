// The local OAuth 2.0 authorization server (oauth_server.py) started for one test: a working
// server by default, with canned answers, options and its request log driven from the test.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers.h"

namespace envelark::peers {

// HTTPS on 127.0.0.1 with a certificate from its own test authority (naming localhost and the
// loopback addresses). See oauth_server.py for its endpoints and what each checks.
class OAuthServer {
 public:
  struct Options {
    std::string issuer = {};  // the issuer it announces and puts in redirects; empty: base_url()
    int expires_in = 3600;    // seconds an access token lives
    bool rotate_refresh_tokens = true;       // each refresh answers a new one and spends the old
    std::string user = "alice@example.org";  // what the sign-in form is filled with
  };
  // A canned answer. Without a Content-Type among the headers the body goes as text/plain.
  struct Answer {
    int status = 200;
    std::map<std::string, std::string> headers = {};
    std::string body = {};
    static Answer json(int status, std::string body);
  };
  // One request the server received, outside its control interface.
  struct Request {
    std::string method;
    std::string path;
    std::string query;                           // as sent, without the "?"
    std::map<std::string, std::string> headers;  // by lower-case name
    std::string body;
  };
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
  };

  explicit OAuthServer(Options options);
  OAuthServer() : OAuthServer(Options{}) {}

  std::uint16_t port() const { return port_; }
  std::string base_url() const;           // "https://127.0.0.1:port"
  std::string introspection_url() const;  // where a mail server checks a token (RFC 7662)
  const std::string& ca_file() const { return ca_.ca_file; }
  const std::string& cert_file() const { return ca_.cert_file; }

  // The next requests to `route` ("METHOD /path", no query) get these answers in order, after
  // any already waiting; then the route behaves as usual again.
  void script(const std::string& route, const std::vector<Answer>& answers) const;
  void set_options(const Options& options) const;
  // A client known without registration.
  void add_client(const std::string& client_id,
                  const std::vector<std::string>& redirect_uris) const;
  // Every request so far, in order.
  std::vector<Request> requests() const;
  // Tokens for `user`, as the authorization code grant would give them.
  Tokens issue_token(const std::string& user, const std::string& scope = {}) const;
  // A refresh token goes with every token of its grant; an access token alone.
  void revoke(const std::string& token) const;

 private:
  // Runs one control command and returns the server's answer.
  std::string control(const std::string& command, const std::string& json) const;

  TempDir dir_;
  TestCa ca_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace envelark::peers

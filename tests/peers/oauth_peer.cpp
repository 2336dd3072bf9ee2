// Starting the OAuth server and driving it through its control interface.
#include "oauth_peer.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace envelark::peers {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One script plays both sides: the constructor runs it as the server, and control() runs it with
// --control as the client that talks to that server.
const std::string kScript = std::string(ENVELARK_PEERS_DIR) + "/oauth_server.py";

// Used at the start and by set_options(), so the server sees the same four keys both times.
Json options_json(const OAuthServer::Options& options) {
  return {{"issuer", options.issuer},
          {"expires_in", options.expires_in},
          {"rotate_refresh_tokens", options.rotate_refresh_tokens},
          {"user", options.user}};
}

}  // namespace

OAuthServer::Answer OAuthServer::Answer::json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The options travel as JSON on the command line, so they already hold for the first request. The
// constructor returns only after the server has reported its port.
OAuthServer::OAuthServer(Options options)
    : dir_("envelark-oauth"), ca_(make_test_ca(dir_.path(), "localhost")) {
  server_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/python3", kScript, "--cert", ca_.cert_file, ca_.key_file,
                               "--options", options_json(options).dump()},
      dir_.path() + "/server.out", true);
  const std::string line = server_->read_line(10s);
  if (!line.starts_with("PORT ")) {
    throw std::runtime_error("the OAuth server didn't start: " +
                             read_file(dir_.path() + "/server.out"));
  }
  // "PORT 8123" gives 8123.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::string OAuthServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string OAuthServer::introspection_url() const { return base_url() + "/introspect"; }

// Runs the script as a short-lived client, waits for it, and returns the server's answer as text.
// A status other than zero throws with that answer in the message, so callers needn't check for
// failure.
std::string OAuthServer::control(const std::string& command, const std::string& json) const {
  // Each call its own answer file: tests may drive the server from more than one thread.
  static std::atomic<unsigned> calls = 0;
  // The incremented value is used, so no two calls get the same number, even from different
  // servers in one process.
  const std::string out = dir_.path() + "/control-" + std::to_string(++calls);
  const int status = run_command({"/usr/bin/python3", kScript, "--control", base_url(), "--ca",
                                  ca_.ca_file, "--out", out, command, json});
  // Read before it is removed, and removed before the status check, so a refused command leaves no
  // file behind either.
  std::string answer = read_file(out);
  std::filesystem::remove(out);
  if (status != 0) {
    throw std::runtime_error("the OAuth server refused " + command + ": " + answer);
  }
  return answer;
}

void OAuthServer::script(const std::string& route, const std::vector<Answer>& answers) const {
  // Made an array from the start: a plain Json value would be null, not an empty list, when there
  // are no answers.
  Json list = Json::array();
  for (const auto& answer : answers) {
    list.push_back({{"status", answer.status}, {"headers", answer.headers}, {"body", answer.body}});
  }
  control("script", Json{{"route", route}, {"answers", list}}.dump());
}

void OAuthServer::set_options(const Options& options) const {
  // All four options are sent, so a field the caller left at its default is sent with that default
  // rather than left out.
  control("options", options_json(options).dump());
}

void OAuthServer::add_client(const std::string& client_id,
                             const std::vector<std::string>& redirect_uris) const {
  control("client", Json{{"client_id", client_id}, {"redirect_uris", redirect_uris}}.dump());
}

std::vector<OAuthServer::Request> OAuthServer::requests() const {
  std::vector<Request> out;
  // The log command takes no arguments, hence the empty object. An entry without one of the
  // expected keys throws from at().
  for (const auto& entry : Json::parse(control("log", "{}"))) {
    out.push_back({entry.at("method"), entry.at("path"), entry.at("query"),
                   entry.at("headers").get<std::map<std::string, std::string>>(),
                   entry.at("body")});
  }
  return out;
}

// Gets both tokens straight from the server, without going through a sign-in.
OAuthServer::Tokens OAuthServer::issue_token(const std::string& user,
                                             const std::string& scope) const {
  const auto answer = Json::parse(control("issue", Json{{"user", user}, {"scope", scope}}.dump()));
  return {answer.at("access_token"), answer.at("refresh_token")};
}

void OAuthServer::revoke(const std::string& token) const {
  // The answer isn't needed: a refusal has already thrown in control().
  control("revoke", Json{{"token", token}}.dump());
}

}  // namespace envelark::peers

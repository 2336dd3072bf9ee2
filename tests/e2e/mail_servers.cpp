// Dovecot and the SMTP sink for a test written in another language: starts both on 127.0.0.1,
// prints one JSON line saying where they are, then takes requests on standard input, one a
// line, each answered by one JSON line, and stops both at the end of input.
//   save <user> <mailbox> <file>   stores the message in the file
//   doveadm <argument>...           runs doveadm with Dovecot's configuration
//   sent                           the messages the SMTP sink received so far
//   script <json>                  scripts a route of the HTTPS server that stands for the
//                                  outside web services under "proxy.example.test":
//                                  {"path", "status", "headers": [[name, value]...], "body_file"}
//   http-log                       the requests that server received so far
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "http_peer.h"
#include "peers.h"

int main() {
  using envelark::peers::Dovecot;
  using envelark::peers::SmtpSink;
  try {
    Dovecot dovecot;
    SmtpSink smtp;
    envelark::peers::HttpPeer web({.tls = true, .dns_name = "proxy.example.test"});
    std::cout
        << nlohmann::json{{"imaps", dovecot.imaps_address()}, {"imaps_port", dovecot.tls_port()},
                          {"imap_ca", dovecot.ca_file()},     {"smtp", smtp.address()},
                          {"smtp_ca", smtp.ca_file()},        {"web_host", "proxy.example.test"},
                          {"web_port", web.port()},           {"web_ca", web.ca_file()}}
               .dump()
        << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string request, user, mailbox, file;
      words >> request;
      if (request == "save" && words >> user >> mailbox >> file) {
        dovecot.save(user, mailbox, envelark::peers::read_file(file));
        std::cout << "null" << std::endl;
      } else if (request == "doveadm") {
        std::vector<std::string> arguments;
        for (std::string word; words >> word;) arguments.push_back(word);
        std::cout << nlohmann::json{{"status", dovecot.doveadm(arguments)}}.dump() << std::endl;
      } else if (request == "sent") {
        std::cout
            << nlohmann::json{{"messages", smtp.messages()}, {"envelopes", smtp.envelopes()}}.dump()
            << std::endl;
      } else if (request == "script") {
        std::string text;
        std::getline(words, text);
        const auto script = nlohmann::json::parse(text);
        envelark::peers::HttpPeer::Route route;
        route.status = script.value("status", 200);
        for (const auto& header : script.value("headers", nlohmann::json::array()))
          route.headers.emplace_back(header.at(0).get<std::string>(),
                                     header.at(1).get<std::string>());
        if (script.contains("body_file"))
          route.body = envelark::peers::read_file(script.at("body_file").get<std::string>());
        web.script(script.at("path").get<std::string>(), std::move(route));
        std::cout << "null" << std::endl;
      } else if (request == "http-log") {
        std::cout << nlohmann::json{{"log", web.log()}}.dump() << std::endl;
      } else {
        std::cout << nlohmann::json{{"error", "unknown request: " + line}}.dump() << std::endl;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

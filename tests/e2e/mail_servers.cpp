// Dovecot and the SMTP sink for a test written in another language: starts both on 127.0.0.1,
// prints one JSON line saying where they are, then takes requests on standard input, one a
// line, each answered by one JSON line, and stops both at the end of input.
//
// With --discovery DOMAIN it also starts what finds those servers for an address under DOMAIN:
// dnsmasq naming the mail exchanger mx.mailhost.test for DOMAIN, and an HTTPS server under the
// name isp.test whose /v1.1/mailhost.test is the autoconfiguration document of both servers.
//   save <user> <mailbox> <file>   stores the message in the file
//   doveadm <argument>...           runs doveadm with Dovecot's configuration
//   sent                           the messages the SMTP sink received so far
//   stop-imap                      ends Dovecot as a crash would; nothing listens on its ports
//   http-log                       the requests the discovery's HTTPS server received so far
//   dns-log                        the queries the discovery's name server answered so far
//   script <json>                  scripts a route of the HTTPS server that stands for the
//                                  outside web services under "proxy.example.test":
//                                  {"path", "status", "headers": [[name, value]...], "body_file"}
//   web-log                        the requests that server received so far
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dns_peer.h"
#include "http_peer.h"
#include "peers.h"

namespace {

// The document a provider would publish: IMAP over TLS and SMTP with STARTTLS on the loopback
// address, which the servers' certificates name.
std::string autoconfig_document(std::uint16_t imaps_port, const std::string& smtp_address) {
  const std::string smtp_port = smtp_address.substr(smtp_address.rfind(':') + 1);
  return "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\"><emailProvider "
         "id=\"mailhost.test\"><incomingServer type=\"imap\"><hostname>127.0.0.1</hostname>"
         "<port>" +
         std::to_string(imaps_port) +
         "</port><socketType>SSL</socketType><username>%EMAILLOCALPART%</username>"
         "<authentication>password-cleartext</authentication></incomingServer>"
         "<outgoingServer type=\"smtp\"><hostname>127.0.0.1</hostname><port>" +
         smtp_port +
         "</port><socketType>STARTTLS</socketType><username>%EMAILLOCALPART%</username>"
         "<authentication>password-cleartext</authentication></outgoingServer>"
         "</emailProvider></clientConfig>\n";
}

}  // namespace

int main(int argc, char** argv) {
  using envelark::peers::Dnsmasq;
  using envelark::peers::Dovecot;
  using envelark::peers::HttpPeer;
  using envelark::peers::SmtpSink;
  try {
    Dovecot dovecot;
    SmtpSink smtp;
    HttpPeer web({.tls = true, .dns_name = "proxy.example.test"});
    nlohmann::json where{{"imaps", dovecot.imaps_address()}, {"imaps_port", dovecot.tls_port()},
                         {"imap_ca", dovecot.ca_file()},     {"smtp", smtp.address()},
                         {"smtp_ca", smtp.ca_file()},        {"web_host", "proxy.example.test"},
                         {"web_port", web.port()},           {"web_ca", web.ca_file()}};
    std::unique_ptr<Dnsmasq> dns;
    std::unique_ptr<HttpPeer> http;
    if (argc == 3 && std::strcmp(argv[1], "--discovery") == 0) {
      const std::string domain = argv[2];
      dns = std::make_unique<Dnsmasq>(std::vector<std::string>{
          "--mx-host=" + domain + ",mx.mailhost.test,10", "--local=/" + domain + "/"});
      http = std::make_unique<HttpPeer>(HttpPeer::Options{.tls = true, .dns_name = "isp.test"});
      http->script("/v1.1/mailhost.test",
                   {.status = 200,
                    .headers = {{"Content-Type", "text/xml"}},
                    .body = autoconfig_document(dovecot.tls_port(), smtp.address())});
      where["dns_port"] = dns->port();
      where["http_port"] = http->port();
      where["http_ca"] = http->ca_file();
    }
    std::cout << where.dump() << std::endl;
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
      } else if (request == "stop-imap") {
        dovecot.stop();
        std::cout << "null" << std::endl;
      } else if (request == "http-log" && http) {
        std::cout << nlohmann::json{{"log", http->log()}}.dump() << std::endl;
      } else if (request == "dns-log" && dns) {
        std::cout << nlohmann::json{{"log", dns->log()}}.dump() << std::endl;
      } else if (request == "sent") {
        std::cout
            << nlohmann::json{{"messages", smtp.messages()}, {"envelopes", smtp.envelopes()}}.dump()
            << std::endl;
      } else if (request == "script") {
        std::string text;
        std::getline(words, text);
        const auto script = nlohmann::json::parse(text);
        HttpPeer::Route route;
        route.status = script.value("status", 200);
        for (const auto& header : script.value("headers", nlohmann::json::array()))
          route.headers.emplace_back(header.at(0).get<std::string>(),
                                     header.at(1).get<std::string>());
        if (script.contains("body_file"))
          route.body = envelark::peers::read_file(script.at("body_file").get<std::string>());
        web.script(script.at("path").get<std::string>(), std::move(route));
        std::cout << "null" << std::endl;
      } else if (request == "web-log") {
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

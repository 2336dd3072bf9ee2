// Dovecot and the SMTP sink for a test written in another language: starts both on 127.0.0.1,
// prints one JSON line saying where they are, then takes requests on standard input, one a
// line, each answered by one JSON line, and stops both at the end of input.
//
// With --discovery DOMAIN it also starts what finds those servers for an address under DOMAIN:
// dnsmasq naming the mail exchanger mx.mailhost.test for DOMAIN, and an HTTPS server under the
// name isp.test whose /v1.1/mailhost.test is the autoconfiguration document of both servers.
// With --users N both servers take user1 to userN besides alice, all with the password "secret".
//   save <user> <mailbox> <file>   stores the message in the file
//   generate <user> <mailbox> <n>  delivers n generated messages in conversations of one to
//                                  three, the newest last; answers each conversation as
//                                  {"subject", "texts": [each message's text, oldest first]}
//   folders <user> <prefix> <k> <n>  makes the folders <prefix>0001 to <prefix>k, each holding n
//                                  generated messages of its own (its name in their subjects and
//                                  ids); answers {"folders": [their names]}
//   doveadm <argument>...           runs doveadm with Dovecot's configuration
//   sent                           the messages the SMTP sink received so far
//   stop-imap                      ends Dovecot as a crash would; nothing listens on its ports
//   http-log                       the requests the discovery's HTTPS server received so far
//   dns-log                        the queries the discovery's name server answered so far
//   script <json>                  scripts a route of the HTTPS server that stands for the
//                                  outside web services under "proxy.example.test":
//                                  {"path", "status", "headers": [[name, value]...], "body_file"}
//   web-log                        the requests that server received so far
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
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

// The generated mail to `user`: `count` messages, conversation c holding c % 3 + 1 of them, a
// minute apart and ending a minute ago, each with a text of its own; `name` (the user's, or a
// folder's) in their subjects, texts and ids keeps them apart from other generated mail. The
// messages in delivery order, and the conversations as the request answers them.
std::pair<std::vector<std::string>, nlohmann::json> generated_mail(const std::string& user,
                                                                   const std::string& name,
                                                                   int count) {
  std::vector<std::string> messages;
  nlohmann::json conversations = nlohmann::json::array();
  const std::time_t now = std::time(nullptr);
  for (int c = 0; static_cast<int>(messages.size()) < count; ++c) {
    const std::string subject = name + " conversation " + std::to_string(c);
    nlohmann::json texts = nlohmann::json::array();
    std::string previous, references;
    for (int i = 0; i <= c % 3 && static_cast<int>(messages.size()) < count; ++i) {
      const std::time_t at = now - 60 * (count - static_cast<int>(messages.size()));
      char date[64];
      std::tm parts{};
      ::gmtime_r(&at, &parts);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &parts);
      const std::string id =
          "<" + name + "-" + std::to_string(c) + "-" + std::to_string(i) + "@example.net>";
      const std::string text = "Text " + std::to_string(i) + " of " + name + "'s conversation " +
                               std::to_string(c) + ".";
      const std::string sender = "sender" + std::to_string(c % 40);
      std::string message = "From: Sender " + std::to_string(c % 40) + " <" + sender +
                            "@example.net>\r\nTo: <" + user +
                            "@example.org>\r\nSubject: " + subject + "\r\nDate: " + date +
                            "\r\nMessage-ID: " + id + "\r\n";
      // Every earlier one, as a client replying writes them: whichever comes in first, the
      // thread's root is named.
      if (!previous.empty())
        message += "In-Reply-To: " + previous + "\r\nReferences: " + references + "\r\n";
      message +=
          "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
      messages.push_back(std::move(message));
      texts.push_back(text);
      previous = id;
      references += (references.empty() ? "" : " ") + id;
    }
    conversations.push_back({{"subject", subject}, {"texts", std::move(texts)}});
  }
  return {std::move(messages), std::move(conversations)};
}

}  // namespace

int main(int argc, char** argv) {
  using envelark::peers::Dnsmasq;
  using envelark::peers::Dovecot;
  using envelark::peers::HttpPeer;
  using envelark::peers::SmtpSink;
  try {
    std::optional<std::string> discovery;
    std::map<std::string, std::string> users = {{"alice", "secret"}};
    for (int i = 1; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--discovery") == 0) {
        discovery = argv[i + 1];
      } else if (std::strcmp(argv[i], "--users") == 0) {
        for (int n = 1; n <= std::stoi(argv[i + 1]); ++n)
          users["user" + std::to_string(n)] = "secret";
      } else {
        throw std::runtime_error(std::string("unknown option ") + argv[i]);
      }
    }
    Dovecot dovecot({.users = users});
    SmtpSink smtp({.users = users});
    HttpPeer web({.tls = true, .dns_name = "proxy.example.test"});
    nlohmann::json where{{"imaps", dovecot.imaps_address()}, {"imaps_port", dovecot.tls_port()},
                         {"imap_ca", dovecot.ca_file()},     {"smtp", smtp.address()},
                         {"smtp_ca", smtp.ca_file()},        {"web_host", "proxy.example.test"},
                         {"web_port", web.port()},           {"web_ca", web.ca_file()}};
    std::unique_ptr<Dnsmasq> dns;
    std::unique_ptr<HttpPeer> http;
    if (discovery) {
      const std::string& domain = *discovery;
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
      } else if (int count = 0; request == "generate" && words >> user >> mailbox >> count) {
        auto [messages, conversations] = generated_mail(user, user, count);
        dovecot.deliver(user, mailbox, messages);
        std::cout << nlohmann::json{{"conversations", std::move(conversations)}}.dump()
                  << std::endl;
      } else if (int folders = 0;
                 request == "folders" && words >> user >> mailbox >> folders >> count) {
        nlohmann::json names = nlohmann::json::array();
        for (int k = 1; k <= folders; ++k) {
          char number[16];
          std::snprintf(number, sizeof number, "%04d", k);
          const std::string folder = mailbox + number;
          dovecot.deliver(user, folder, generated_mail(user, folder, count).first);
          names.push_back(folder);
        }
        std::cout << nlohmann::json{{"folders", std::move(names)}}.dump() << std::endl;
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

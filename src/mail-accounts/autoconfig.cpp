// The autoconfiguration document reader: server records gathered from the XML events, then the
// choice of one IMAP and one SMTP server.
#include "mail-accounts/autoconfig.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "mail-accounts/xml_reader.h"
#include "mail-core/unicode.h"
#include "net/url.h"

namespace envelark::accounts {

namespace {

// One incomingServer or outgoingServer element.
struct AutoconfigServer {
  std::string kind;  // the "type" attribute, lower case
  std::string hostname;
  std::string socket_type;  // upper case
  std::string username;
  // Grows by one with each element, in document order and with its letter case kept, whereas a
  // repeated hostname, port, socketType or username replaces the one before.
  std::vector<std::string> authentication;
  // Empty when the element is missing or its text doesn't read as a port; `server_url` then puts
  // in the default for the scheme.
  std::optional<std::uint16_t> port;
};

bool is_server_element(std::string_view local_name) {
  return local_name == "incomingServer" || local_name == "outgoingServer";
}

void store_child(AutoconfigServer& server, std::string_view child, std::string_view text) {
  if (child == "hostname") {
    server.hostname = core::ascii_lower(text);
  } else if (child == "port") {
    server.port = net::parse_port_number(text);
  } else if (child == "socketType") {
    server.socket_type = core::ascii_upper(text);
  } else if (child == "username") {
    server.username = std::string(text);
  } else if (child == "authentication") {
    server.authentication.emplace_back(text);
  }
}

// Every server element the document ends before its first malformation, in document order.
std::vector<AutoconfigServer> read_servers(std::string_view document) {
  std::vector<AutoconfigServer> finished;
  std::optional<AutoconfigServer> current;
  std::string child;  // the local name of the last start tag that was not a server's
  std::string text;   // gathered since that start tag
  XmlReader reader(document);
  for (;;) {
    XmlEvent event = reader.next();
    switch (event.kind) {
      case XmlEvent::Kind::StartTag: {
        const std::string_view local = xml_local_name(event.name);
        if (is_server_element(local)) {
          // Starts from a blank record, so a server still open when another begins is dropped
          // rather than mixed with it.
          current.emplace();
          const auto type = std::ranges::find(event.attributes, "type", &XmlAttribute::name);
          if (type != event.attributes.end()) {
            // A value that can't be read becomes an empty kind, which matches neither "imap" nor
            // "smtp", so the server is passed over later.
            current->kind = core::ascii_lower(xml_attribute_value(type->raw_value).value_or(""));
          }
        } else {
          // One child is tracked at a time: an element opened inside hostname takes its place, so
          // hostname's own end tag no longer matches and nothing is stored for it.
          child = local;
          text.clear();
        }
        break;
      }
      case XmlEvent::Kind::Text: text += event.text; break;
      case XmlEvent::Kind::Reference: text += xml_reference_text(event.name).value_or(""); break;
      case XmlEvent::Kind::EndTag: {
        const std::string_view local = xml_local_name(event.name);
        if (is_server_element(local)) {
          if (current) finished.push_back(std::move(*current));
          current.reset();
        } else if (current && local == child) {
          // Trimming waits for the end tag because a value can arrive in several events; done
          // piece by piece it would eat white space inside the value.
          store_child(*current, child, core::trim_white_space(text));
          child.clear();
        }
        break;
      }
      case XmlEvent::Kind::End:
      case XmlEvent::Kind::Error: return finished;
      default: break;  // empty-element tags, CDATA, comments and declarations say nothing here
    }
  }
}

std::string user_name(const AutoconfigServer& imap, std::string_view address) {
  if (imap.username.empty()) return std::string(address);
  const std::size_t at = address.find('@');
  const std::string_view local = address.substr(0, at);
  // Without an '@', `at + 1` would wrap round to 0 and make the whole address the domain, so that
  // case gets an empty one.
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  std::string name = core::replace_all(imap.username, "%EMAILADDRESS%", address);
  name = core::replace_all(name, "%EMAILLOCALPART%", local);
  name = core::replace_all(name, "%EMAILDOMAIN%", domain);
  // Filling in can leave white space at the ends: "%EMAILLOCALPART% %EMAILDOMAIN%" for the address
  // "nobody" is "nobody " until this trim.
  return std::string(core::trim_white_space(name));
}

std::string server_url(std::string_view scheme, const AutoconfigServer& server,
                       std::uint16_t default_port) {
  return std::string(scheme) + "://" + server.hostname + ":" +
         std::to_string(server.port.value_or(default_port));
}

}  // namespace

bool accepts_password_sign_in(std::span<const std::string> authentication) {
  constexpr std::array<std::string_view, 4> kPasswordKinds = {"password-cleartext", "plain",
                                                              "password-encrypted", "secure"};
  return authentication.empty() || std::ranges::any_of(authentication, [&](const std::string& a) {
           return std::ranges::find(kPasswordKinds, a) != kPasswordKinds.end();
         });
}

DiscoveryAnswer read_autoconfig_xml(std::string_view document, std::string_view address) {
  std::vector<AutoconfigServer> imap_candidates, smtp_candidates;
  for (AutoconfigServer& server : read_servers(document)) {
    // Dropped before the sorting, so a server with an unusable name also has no say in whether the
    // IMAP servers are all OAuth2-only.
    if (!is_plain_host_name(server.hostname)) continue;
    // The type attribute decides the protocol, not the element's name: an outgoingServer of type
    // "imap" lands here too.
    if (server.kind == "imap")
      imap_candidates.push_back(std::move(server));
    else if (server.kind == "smtp")
      smtp_candidates.push_back(std::move(server));
  }
  // Past this point neither list is empty. The `all_of` over the IMAP servers below relies on
  // that, since over an empty list it would be true.
  if (imap_candidates.empty() || smtp_candidates.empty()) return NothingFound{};

  // The answer points into the candidate vector, so neither list may change until the URLs and the
  // user name are built.
  auto first_usable = [](const std::vector<AutoconfigServer>& candidates,
                         std::string_view socket_type) -> const AutoconfigServer* {
    const auto found = std::ranges::find_if(candidates, [&](const AutoconfigServer& server) {
      return server.socket_type == socket_type && accepts_password_sign_in(server.authentication);
    });
    return found == candidates.end() ? nullptr : &*found;
  };
  const AutoconfigServer* imap = first_usable(imap_candidates, "SSL");
  const AutoconfigServer* smtp = first_usable(smtp_candidates, "SSL");
  // Taken before the STARTTLS fallback, which sets `smtp` as well and would hide which of the two
  // was found.
  const bool implicit_tls = smtp != nullptr;
  if (!smtp) smtp = first_usable(smtp_candidates, "STARTTLS");
  if (!imap || !smtp) {
    // When only the SMTP server is lacking, the IMAP server found takes a password, so this is
    // false and the answer is NothingFound. One IMAP server without any authentication element is
    // also enough to make it false.
    const bool oauth_only = std::ranges::all_of(imap_candidates, [](const AutoconfigServer& s) {
      return !s.authentication.empty() &&
             std::ranges::all_of(s.authentication,
                                 [](const std::string& a) { return a == "OAuth2"; });
    });
    if (oauth_only) return NeedsOwnSignIn{};
    return NothingFound{};
  }
  MailServers servers{
      server_url("imaps", *imap, 993),
      implicit_tls ? server_url("smtps", *smtp, 465) : server_url("smtp+starttls", *smtp, 587),
      user_name(*imap, address)};
  return known_service_for_server(servers, discovery_domain(address));
}

}  // namespace envelark::accounts

// Discovery answers, the known services' mail domains, and servers from SRV records.
#include "mail-accounts/servers.h"

#include <algorithm>
#include <array>
#include <vector>

#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"
#include "mail-safety/domains.h"
#include "mail-store/json_columns.h"
#include "net/tls.h"

namespace envelark::accounts {

namespace {

// Turns a mail address and candidate servers into a discovery answer. discovery_domain takes the
// domain from the address, lookup_srv_servers asks DNS under it and builds server addresses, and
// known_service_for_server replaces a listed service's servers by a sign-in answer or else marks
// hosts outside the domain. lookup_srv_servers makes neither of those two checks, so its result
// still has to go through known_service_for_server for them. discovery_answer_json writes the
// outcome. No state is kept between calls.
struct KnownDomain {
  std::string_view domain;
  Service service;
};

// The mail domains of the services that sign in through their own page, in the order they are
// checked: each service's main mail domain first.
constexpr std::array<KnownDomain, 4> kKnownMailDomains{{
    {"gmail.com", Service::Google},
    {"googlemail.com", Service::Google},
    {"fastmail.com", Service::Fastmail},
    {"messagingengine.com", Service::Fastmail},
}};

// The dot test refuses a name that merely has the same ending: in "notgmail.com" the byte before
// "gmail.com" is "t", in "imap.gmail.com" it is ".". Bytes are compared as they are, so callers
// bring both names to the same case first.
bool is_at_or_under(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// The host of a server address we built ("imaps://host:port" and the like).
std::string_view server_url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.rfind(':'));
}

// A host name as compared: ASCII letters lower-cased, trailing dots gone.
std::string comparable_host(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return core::ascii_lower(text);
}

// Where char is signed, bytes from 0x80 up are negative and would pass the comparison without the
// cast.
bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string discovery_answer_json(const DiscoveryAnswer& answer) {
  std::string text;
  core::json::Writer out(text);
  out.begin_object();
  // Holds one overload for each alternative of the variant; std::visit won't compile when one is
  // missing. Each writes "kind" first, which keeps the tag in front.
  struct Members {
    core::json::Writer& out;
    void operator()(const FoundServers& found) const {
      // The servers are JSON already, so they go in raw and aren't quoted as a text.
      out.string("kind", "servers").raw("servers", store::write_servers_json(found.servers));
      out.boolean("outsideDomain", found.outside_domain);
    }
    void operator()(const SignInWith& sign_in) const {
      out.string("kind", "signInWith").string("service", store::service_name(sign_in.service));
    }
    void operator()(const NeedsOwnSignIn&) const { out.string("kind", "needsOwnSignIn"); }
    void operator()(const NothingFound&) const { out.string("kind", "nothing"); }
  };
  std::visit(Members{out}, answer);
  out.end_object();
  return text;
}

std::string discovery_domain(std::string_view address) {
  // The last "@" divides the address, because a quoted local part may hold one too.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return core::ascii_lower(core::trim_white_space(address.substr(at + 1)));
}

bool is_plain_host_name(std::string_view text) {
  // The dot requirement also refuses single labels such as "localhost".
  if (text.empty() || text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  const bool plain = std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
  // A name the resolver can't ask ("a..b", ".b", a label over 63 bytes) is no host either.
  return plain && net::is_dns_name(text);
}

bool outside_domain(std::string_view host, std::string_view domain) {
  const std::string h = comparable_host(host);
  const std::string d = comparable_host(domain);
  // Without a domain to compare with, the host counts as outside, so the mark is set.
  if (d.empty()) return true;
  if (is_at_or_under(h, d)) return false;
  const std::optional<safety::DomainParts> host_parts = safety::registrable_domain(h);
  const std::optional<safety::DomainParts> domain_parts = safety::registrable_domain(d);
  // A side without a registrable domain, such as an IP address, counts as outside too.
  // "mail.example.com" and "lists.example.com" are inside because both reduce to "example.com".
  return !host_parts || !domain_parts || host_parts->domain.empty() ||
         host_parts->domain != domain_parts->domain;
}

DiscoveryAnswer known_service_for_server(const MailServers& servers, std::string_view domain) {
  std::string_view rest = servers.imap;
  while (rest.starts_with("imaps://")) rest.remove_prefix(8);
  const std::string host = core::ascii_lower(rest.substr(0, rest.find(':')));
  for (const KnownDomain& known : kKnownMailDomains) {
    if (is_at_or_under(host, known.domain)) return SignInWith{known.service};
  }
  const bool outside = outside_domain(server_url_host(servers.imap), domain) ||
                       outside_domain(server_url_host(servers.smtp), domain);
  return FoundServers{servers, outside};
}

std::optional<std::pair<std::string, std::uint16_t>> best_srv_target(std::string_view name,
                                                                     const DnsConfig& dns) {
  const std::optional<std::vector<DnsRecord>> records =
      dns_lookup_blocking(name, DnsKind::Srv, dns);
  if (!records) return std::nullopt;
  struct Candidate {
    SrvRecord record;
    std::string host;  // the target in ASCII form
  };
  std::vector<Candidate> candidates;
  for (const DnsRecord& record : *records) {
    // The look-up may return records of other kinds than the one asked for. An empty target is the
    // root name, meaning the service isn't offered.
    const auto* srv = std::get_if<SrvRecord>(&record);
    if (srv == nullptr || srv->target.empty() || srv->target == ".") continue;
    // The target goes into a server address: a name with any other byte (a "/", a ":", a
    // space) could make that address say something else.
    std::optional<std::string> host =
        is_ascii(srv->target) ? std::optional(srv->target) : safety::domain_to_ascii(srv->target);
    // The rule is applied to the ASCII form, so "imap.bücher.de" can pass as
    // "imap.xn--bcher-kva.de".
    if (!host || !is_plain_host_name(*host)) continue;
    candidates.push_back({*srv, std::move(*host)});
  }
  if (candidates.empty()) return std::nullopt;
  // The smallest wins, so weight is compared the other way round: at priority 10, weight 20 beats
  // weight 5. Target and port only break ties, which makes the choice independent of the answer's
  // order.
  const auto best =
      std::ranges::min_element(candidates, [](const Candidate& a, const Candidate& b) {
        if (a.record.priority != b.record.priority) return a.record.priority < b.record.priority;
        if (a.record.weight != b.record.weight) return a.record.weight > b.record.weight;
        if (a.record.target != b.record.target) return a.record.target < b.record.target;
        return a.record.port < b.record.port;
      });
  return std::pair{best->host, best->record.port};
}

std::optional<MailServers> lookup_srv_servers(std::string_view domain, std::string_view address,
                                              const DnsConfig& dns) {
  // Asked first, because without an IMAP server the result is none and the blocking submission
  // look-ups can be spared.
  const auto imap = best_srv_target("_imaps._tcp." + std::string(domain), dns);
  if (!imap) return std::nullopt;
  std::string smtp;
  // Implicit TLS is preferred. The STARTTLS name is asked only when this one gives no usable
  // target, which includes a failed look-up.
  if (const auto implicit = best_srv_target("_submissions._tcp." + std::string(domain), dns)) {
    smtp = "smtps://" + implicit->first + ":" + std::to_string(implicit->second);
  } else if (const auto starttls =
                 best_srv_target("_submission._tcp." + std::string(domain), dns)) {
    smtp = "smtp+starttls://" + starttls->first + ":" + std::to_string(starttls->second);
  } else {
    return std::nullopt;
  }
  return MailServers{"imaps://" + imap->first + ":" + std::to_string(imap->second), std::move(smtp),
                     std::string(address)};
}

}  // namespace envelark::accounts

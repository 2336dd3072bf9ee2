// Server discovery: the candidate documents in order, the mail exchangers' registrable domains,
// then the SRV records.
#include "mail-accounts/discover.h"

#include <algorithm>
#include <vector>

#include "mail-accounts/autoconfig.h"
#include "mail-core/unicode.h"
#include "mail-safety/domains.h"
#include "net/blocking.h"
#include "net/url.h"

namespace envelark::accounts {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxDocumentBytes = 131'072;

// The registrable domains of the domain's mail exchangers, by preference and then name; a
// failed look-up gives none.
std::vector<std::string> exchanger_domains(std::string_view domain, const DnsConfig& dns) {
  const std::optional<std::vector<DnsRecord>> records =
      dns_lookup_blocking(domain, DnsKind::Mx, dns);
  std::vector<MxRecord> exchangers;
  if (records) {
    for (const DnsRecord& record : *records) {
      if (const auto* mx = std::get_if<MxRecord>(&record)) exchangers.push_back(*mx);
    }
  }
  std::ranges::sort(exchangers, [](const MxRecord& a, const MxRecord& b) {
    return a.preference != b.preference ? a.preference < b.preference : a.exchange < b.exchange;
  });
  std::vector<std::string> domains;
  for (const MxRecord& mx : exchangers) {
    std::optional<safety::DomainParts> parts = safety::registrable_domain(mx.exchange);
    if (parts && !parts->domain.empty()) domains.push_back(std::move(parts->domain));
  }
  return domains;
}

// Runs a blocking step on the pool; a step that throws gives none.
template <class F>
auto on_blocking_pool(F step) -> asio::awaitable<decltype(step())> {
  auto guarded = [step = std::move(step)]() -> decltype(step()) {
    try {
      return step();
    } catch (...) {
      return {};
    }
  };
  auto ran = net::run_blocking(std::move(guarded));
  co_return co_await std::move(ran);
}

}  // namespace

net::HttpOptions discovery_http_options() {
  net::HttpOptions options;
  options.follow_redirects = true;
  options.max_redirects = 2;
  options.https_only = true;
  options.total_limit = 8s;
  options.max_body = kMaxDocumentBytes;
  return options;
}

asio::awaitable<DiscoveryAnswer> find_mail_servers(std::string address, DiscoveryOptions options) {
  const std::string trimmed(core::trim_white_space(address));
  if (trimmed.find('@') == std::string::npos) co_return NothingFound{};
  const std::string domain = discovery_domain(trimmed);
  if (domain.find('.') == std::string::npos) co_return NothingFound{};

  const net::HttpClient client(options.http);
  std::vector<std::string> candidates = {
      "https://autoconfig." + domain +
          "/mail/config-v1.1.xml?emailaddress=" + net::percent_encode(trimmed),
      "https://" + domain + "/.well-known/autoconfig/mail/config-v1.1.xml",
  };
  // The mail exchangers only name more documents of the outside database: without one, their
  // look-up would be asked for nothing.
  if (!options.isp_database_url.empty()) {
    candidates.push_back(options.isp_database_url + domain);
    auto find_exchangers = [domain, dns = options.dns] { return exchanger_domains(domain, dns); };
    auto looked_up = on_blocking_pool(std::move(find_exchangers));
    const std::vector<std::string> exchangers = co_await std::move(looked_up);
    for (const std::string& exchanger : exchangers) {
      if (exchanger == domain) continue;
      std::string url = options.isp_database_url + exchanger;
      if (std::ranges::find(candidates, url) == candidates.end())
        candidates.push_back(std::move(url));
    }
  }

  bool own_sign_in = false;
  for (const std::string& url : candidates) {
    net::HttpRequest request;
    request.url = url;
    // Failures (a bad URL, the connection, TLS, the time limit, a redirect that may not be
    // followed, a body over the limit) each move on to the next document.
    auto sent = client.send(std::move(request));
    const std::expected<net::HttpResponse, net::HttpFailure> response = co_await std::move(sent);
    if (!response || (response->status >= 400 && response->status <= 599)) continue;
    if (!core::is_valid_utf8(response->body)) continue;
    DiscoveryAnswer answer = read_autoconfig_xml(response->body, trimmed);
    if (std::holds_alternative<FoundServers>(answer) ||
        std::holds_alternative<SignInWith>(answer)) {
      co_return answer;
    }
    if (std::holds_alternative<NeedsOwnSignIn>(answer)) own_sign_in = true;
  }

  auto find_srv = [domain, trimmed, dns = options.dns] {
    return lookup_srv_servers(domain, trimmed, dns);
  };
  auto srv_looked_up = on_blocking_pool(std::move(find_srv));
  const std::optional<MailServers> servers = co_await std::move(srv_looked_up);
  if (servers) co_return known_service_for_server(*servers, domain);
  if (own_sign_in) co_return NeedsOwnSignIn{};
  co_return NothingFound{};
}

}  // namespace envelark::accounts

// Finding an address's mail servers: autoconfiguration documents first, then SRV records.
//
// The command `find_mail_servers` calls it; it runs as a task on the runtime, its DNS look-ups
// on the blocking pool. It reads the network only and keeps nothing between calls.
#pragma once
#include <asio/awaitable.hpp>

#include <string>

#include "mail-accounts/dns.h"
#include "mail-accounts/servers.h"
#include "net/http.h"

namespace envelark::accounts {

// The limits of every document request: 8 s each, HTTPS only, at most two redirects, at most
// 131,072 bytes of body.
net::HttpOptions discovery_http_options();

struct DiscoveryOptions {
  net::HttpOptions http = discovery_http_options();
  DnsConfig dns;
  // An outside database of providers' documents: a domain appended to it names that domain's
  // document. Configuration (none is built in); empty asks none.
  std::string isp_database_url;
};

// Asks, one after another and stopping at the first that names servers or a known service:
// the document at the domain's "autoconfig" host, at its well-known path, at the ISP database
// (when there is one) for the domain and then for the registrable domain of each of its mail
// exchangers (by preference); then the SRV records. Every failure only moves the search on: the
// answer is never an error, and NeedsOwnSignIn only when some document said so and nothing better
// came.
asio::awaitable<DiscoveryAnswer> find_mail_servers(std::string address,
                                                   DiscoveryOptions options = {});

}  // namespace envelark::accounts

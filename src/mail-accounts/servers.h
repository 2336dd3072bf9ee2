// Server discovery's answer and the server sets it carries: the known sign-in services, the
// host-name rule every found server passes, the mark on servers outside the address's domain,
// and the server set built from SRV records.
//
// All pure except `lookup_srv_servers` and `best_srv_target`, which block on DNS look-ups: run
// those on the blocking pool.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mail-accounts/dns.h"
#include "mail-store/records.h"
#include "mail-store/types.h"

namespace envelark::accounts {

using store::MailServers;
using store::Service;

// Servers to offer for a password. `outside_domain` is set when the IMAP or the SMTP host
// belongs to another domain than the address's, so that the add-account dialog asks before a
// password goes there.
struct FoundServers {
  MailServers servers;
  bool outside_domain = false;
  friend bool operator==(const FoundServers&, const FoundServers&) = default;
};
// The servers belong to a service with its own sign-in (google or fastmail, never imap).
struct SignInWith {
  Service service = Service::Google;
  friend bool operator==(const SignInWith&, const SignInWith&) = default;
};
// The provider's servers only take a sign-in that the program doesn't offer.
struct NeedsOwnSignIn {
  friend bool operator==(const NeedsOwnSignIn&, const NeedsOwnSignIn&) = default;
};
struct NothingFound {
  friend bool operator==(const NothingFound&, const NothingFound&) = default;
};
using DiscoveryAnswer = std::variant<FoundServers, SignInWith, NeedsOwnSignIn, NothingFound>;

// Compact JSON tagged by "kind" first: {"kind":"servers","servers":{…},"outsideDomain":false},
// {"kind":"signInWith","service":"google"}, {"kind":"needsOwnSignIn"}, {"kind":"nothing"}.
std::string discovery_answer_json(const DiscoveryAnswer& answer);

// The domain discovery works with: what follows the address's last "@", trimmed, ASCII letters
// lower-cased. Empty without an "@".
std::string discovery_domain(std::string_view address);

// A host a found server may name: 1 to 253 bytes of ASCII letters, digits, "-" and ".", with
// at least one "." and no empty label or label over 63 bytes (an IPv4 address passes).
bool is_plain_host_name(std::string_view text);

// Whether `host` (a host name, any case, trailing dots allowed) lies outside `domain`: neither
// equal to it nor under it, nor sharing its registrable domain.
bool outside_domain(std::string_view host, std::string_view domain);

// SignInWith when the IMAP host is, or lies under, a mail domain of a service with its own
// sign-in; otherwise FoundServers carrying the servers unchanged, marked when a host lies
// outside `domain`.
DiscoveryAnswer known_service_for_server(const MailServers& servers, std::string_view domain);

// The SRV record to use for `name`: lowest priority, then highest weight, then target and port
// in order (no random pick). Records whose target isn't a plain host name in its ASCII form —
// among them "." for "not offered" — are passed over. None when nothing is left or the look-up
// failed.
std::optional<std::pair<std::string, std::uint16_t>> best_srv_target(std::string_view name,
                                                                     const DnsConfig& dns);

// Servers from "_imaps._tcp", then "_submissions._tcp" or else "_submission._tcp" under the
// domain, the address as user name. None without an IMAP record or without either submission
// record.
std::optional<MailServers> lookup_srv_servers(std::string_view domain, std::string_view address,
                                              const DnsConfig& dns);

}  // namespace envelark::accounts

// TXT, MX and SRV look-ups through the computer's name servers, one blocking call each.
//
// Server discovery runs them on the blocking pool (net::run_blocking) and so may any other
// caller: a look-up blocks its thread for as long as it takes (5 s per query at most, with a
// retry), so never call it on a runtime worker or the main thread. Calls share nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace envelark::accounts {

enum class DnsKind : std::uint8_t { Txt, Mx, Srv };

struct TxtRecord {
  std::string text;  // the character-strings joined, invalid UTF-8 replaced by U+FFFD
  friend bool operator==(const TxtRecord&, const TxtRecord&) = default;
};

// Host names are in dotted form without trailing dots, ASCII-compatible labels decoded to
// Unicode; the root name (an SRV target saying "not offered here") is the empty text.
struct MxRecord {
  std::uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MxRecord&, const MxRecord&) = default;
};

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  friend bool operator==(const SrvRecord&, const SrvRecord&) = default;
};

using DnsRecord = std::variant<TxtRecord, MxRecord, SrvRecord>;

// Which name server to ask. Tests point it at a server of their own; the program leaves it
// empty, which reads the system's configuration afresh for every look-up.
struct DnsConfig {
  struct Server {
    std::string address;  // a numeric IPv4 or IPv6 address
    std::uint16_t port = 53;
  };
  std::optional<Server> server;
};

// Every TXT, MX and SRV record of the answer, in the answer's order, whatever kind was asked
// for (records of other types, such as an alias chain's CNAMEs, are skipped). A name that
// doesn't exist or has no record of the kind gives an empty list; none means the look-up
// failed: an unusable name (nothing is sent then), no configuration, no reachable server, a
// time-out, a refusal or an unreadable answer.
//
// `name` is asked as an absolute name (non-ASCII labels in their ASCII-compatible form), so the
// search list of the computer's configuration never answers for a name under another domain.
std::optional<std::vector<DnsRecord>> dns_lookup_blocking(std::string_view name, DnsKind kind,
                                                          const DnsConfig& config = {});

}  // namespace envelark::accounts

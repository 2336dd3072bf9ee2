// Which IP addresses lie on the public internet, and host look-ups that keep only those. Every
// fetch that mail decides (remote images, sender photos, brand logos, unsubscribe links) goes
// only to addresses that pass here, so that mail can never make the program reach the user's own
// machine or local network.
//
// Pure apart from the look-up, which blocks: call it on the blocking pool.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace envelark::net {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four

  // Dotted quad, or the IPv6 text form without brackets.
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A dotted quad or an IPv6 address read in full (no brackets, no zone); none for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; none for any other family.
std::optional<IpAddress> address_of(const sockaddr* address);

// False for the current network, private, shared (100.64/10), loopback, link-local, protocol,
// documentation, benchmarking, multicast and reserved IPv4 ranges, and for the unspecified,
// loopback, link-local, unique-local and multicast IPv6 ranges. IPv6 forms that carry an IPv4
// address (mapped ::ffff:a.b.c.d, compatible ::a.b.c.d, NAT64 64:ff9b::/96 and 64:ff9b:1::/48)
// are judged by that IPv4 address, since they can lead to it.
bool is_public_address(const IpAddress& address);

// The text of every look-up failure where no public address is left.
inline constexpr std::string_view kNotPublic = "that address isn't on the public internet";

// Looks `host` up with the system's resolver (an IP literal, bracketed or not, stands for
// itself) and keeps the public addresses in the resolver's order. The error is the resolver's
// own text, or kNotPublic when no public address is left. Blocks.
std::expected<std::vector<IpAddress>, std::string> resolve_public_only(std::string_view host);

}  // namespace envelark::net

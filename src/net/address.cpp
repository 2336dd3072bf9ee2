// Public-address ranges and the filtered look-up.
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace envelark::net {

namespace {

// Judges addresses against a table of IPv4 blocks and a few IPv6 prefix checks, and passes
// resolver answers through that judgement. IPv6 forms that carry an IPv4 address are unpacked and
// sent through the same table, so a block added there covers them too. Text and socket addresses
// both become an IpAddress with its bytes in network order, and the IPv4 check first packs four of
// them into one integer.
struct Range {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t ip4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Each base must have zeros below its prefix length, or the masked comparison in is_public_v4
// could never match it.
constexpr Range kNotPublicV4[] = {
    {ip4(0, 0, 0, 0), 8},     {ip4(10, 0, 0, 0), 8},      {ip4(100, 64, 0, 0), 10},
    {ip4(127, 0, 0, 0), 8},   {ip4(169, 254, 0, 0), 16},  {ip4(172, 16, 0, 0), 12},
    {ip4(192, 0, 0, 0), 24},  {ip4(192, 0, 2, 0), 24},    {ip4(192, 168, 0, 0), 16},
    {ip4(198, 18, 0, 0), 15}, {ip4(198, 51, 100, 0), 24}, {ip4(203, 0, 113, 0), 24},
    {ip4(224, 0, 0, 0), 4},   {ip4(240, 0, 0, 0), 4},
};

bool is_public_v4(std::uint32_t address) {
  return std::ranges::none_of(kNotPublicV4, [address](const Range& range) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.bits);
    return (address & mask) == range.base;
  });
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

bool starts_with_bytes(const std::array<std::uint8_t, 16>& bytes,
                       std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

}  // namespace

std::optional<IpAddress> address_of(const sockaddr* address) {
  // Starts zeroed, so an IPv4 address leaves its last twelve bytes at zero and the defaulted ==
  // can compare whole arrays.
  IpAddress out;
  if (address->sa_family == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  } else if (address->sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else {
    return std::nullopt;
  }
  return out;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string copy(text);
  IpAddress out;
  if (inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

bool is_public_address(const IpAddress& address) {
  if (!address.v6) return is_public_v4(v4_at(address.bytes, 0));
  const auto& b = address.bytes;
  const bool zero_80 = std::all_of(b.begin(), b.begin() + 10, [](auto v) { return v == 0; });
  // Mapped ::ffff:a.b.c.d and the older compatible ::a.b.c.d (which takes in :: and ::1).
  if (zero_80 && b[10] == 0xff && b[11] == 0xff) return is_public_v4(v4_at(b, 12));
  if (zero_80 && b[10] == 0 && b[11] == 0) {
    const std::uint32_t last = v4_at(b, 12);
    if (last <= 1) return false;  // unspecified and loopback
    return is_public_v4(last);
  }
  // NAT64, the well-known prefix and the local-use one: a translator would connect to the
  // IPv4 address in the last 32 bits.
  if (starts_with_bytes(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      starts_with_bytes(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    return is_public_v4(v4_at(b, 12));
  }
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 doesn't.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10 link-local
  // Dropping the lowest bit lets one comparison catch both fc and fd.
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7 unique local
  if (b[0] == 0xff) return false;                           // ff00::/8 multicast
  return true;
}

std::expected<std::vector<IpAddress>, std::string> resolve_public_only(std::string_view host) {
  std::string name(host);
  // Brackets belong to URL syntax and getaddrinfo doesn't take them; the size test also keeps
  // front() and back() off an empty string.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type avoids a repeat of each address per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), "0", &hints, &found);
  if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  std::vector<IpAddress> kept;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const std::optional<IpAddress> address = address_of(entry->ai_addr);
    // A host with both public and private addresses keeps just the public ones; a repeat is
    // dropped and the first keeps its place.
    if (address && is_public_address(*address) && std::ranges::find(kept, *address) == kept.end()) {
      kept.push_back(*address);
    }
  }
  if (kept.empty()) return std::unexpected(std::string(kNotPublic));
  return kept;
}

}  // namespace envelark::net

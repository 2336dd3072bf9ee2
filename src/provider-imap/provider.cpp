// Parsing server addresses and building providers.
#include "provider-imap/provider.h"

#include <array>

namespace envelark::imap {

namespace {

// Turns the text of a server address into host, port and TLS mode, and fills in new provider
// settings. The scheme picks a row of a fixed table, which gives the TLS mode and the port used
// when the text names none. The provider builders store addresses as given, so a bad one shows up
// only once it is parsed.
struct Scheme {
  std::string_view name;
  std::uint16_t default_port;
  bool implicit_tls;
  bool starttls;
};

constexpr std::array<Scheme, 5> kSchemes = {{
    {"imap", 143, false, false},
    {"imaps", 993, true, false},
    {"smtp", 25, false, false},
    {"smtps", 465, true, false},
    {"smtp+starttls", 587, false, true},
}};

// One leading '+' is allowed and 0 is a valid result; an empty text, a lone '+' or any other
// non-digit gives none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value before the next step is at most 65535 and the
    // multiplication can't overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

provider::SyncResult<ServerAddress> parse_server_address(std::string_view text) {
  const auto not_an_address = [&] {
    return std::unexpected(provider::SyncError::ours(
        FailureCode::Refused, std::string(text) + " isn't a mail server address"));
  };
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return not_an_address();
  const auto name = text.substr(0, separator);
  const Scheme* scheme = nullptr;
  for (const auto& candidate : kSchemes) {
    // The match is case-sensitive, so "IMAPS" finds no row.
    if (candidate.name == name) scheme = &candidate;
  }
  if (scheme == nullptr) return not_an_address();
  auto rest = text.substr(separator + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  ServerAddress address;
  address.implicit_tls = scheme->implicit_tls;
  address.starttls = scheme->starttls;
  // The last colon splits off the port: "[::1]:1143" gives host "[::1]" and port 1143. An IPv6
  // host therefore needs an explicit port, since "[::1]" alone leaves "1]" as the port and is
  // refused.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const auto port = parse_port(rest.substr(colon + 1));
    if (!port) return not_an_address();
    address.host = std::string(rest.substr(0, colon));
    address.port = *port;
  } else {
    address.host = std::string(rest);
    address.port = scheme->default_port;
  }
  if (!address.implicit_tls && !address.starttls && address.host != "127.0.0.1" &&
      address.host != "localhost" && address.host != "[::1]") {
    return std::unexpected(provider::SyncError::ours(
        FailureCode::Refused, address.host + " needs an encrypted connection"));
  }
  return address;
}

ImapProvider new_imap_provider(std::string imap_address, std::string smtp_address,
                               std::string user_name) {
  ImapProvider provider;
  provider.imap_address = std::move(imap_address);
  provider.smtp_address = std::move(smtp_address);
  provider.user_name = std::move(user_name);
  return provider;
}

ImapProvider new_imap_provider_password(std::string imap_address, std::string smtp_address,
                                        std::string user_name) {
  ImapProvider provider =
      new_imap_provider(std::move(imap_address), std::move(smtp_address), std::move(user_name));
  provider.password_sign_in = true;
  return provider;
}

}  // namespace envelark::imap

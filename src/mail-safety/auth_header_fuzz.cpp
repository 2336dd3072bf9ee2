// Fuzzes the Authentication-Results reader: any bytes as header values, the first line of the
// input as the trusted identifier.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail-safety/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view trusted = input.substr(0, newline);
  envelark::safety::SafetyHeaders headers;
  std::string_view rest = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  // Each further line is one header value.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    headers.authentication_results.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  for (const std::string& value : headers.authentication_results) {
    const auto parts = envelark::safety::tokenise_auth_header(value);
    if (parts.empty()) __builtin_trap();  // the last part is always kept
  }
  envelark::safety::SafetyMessage message{"sender@example.com", std::nullopt, std::nullopt, {}};
  envelark::safety::read_auth_facts(message, headers, {std::string(trusted)});
  return 0;
}

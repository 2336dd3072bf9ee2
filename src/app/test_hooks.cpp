/*
 * Turns environment variables into the tests' connection entries, certificate file, name server
 * and hold on page scripts. The variables are read only when ENVELARK_TEST_HOOKS is defined;
 * otherwise the same four functions are built to give empty or false answers, so callers need no
 * condition of their own. Each call reads its variable afresh, and an unset one counts as empty.
 */
#include "app/test_hooks.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace envelark::app {

namespace {

// The view points into the environment's own storage, so whatever is kept has to be copied before
// the variable changes.
[[maybe_unused]] std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

#ifdef ENVELARK_TEST_HOOKS

std::vector<std::string> test_connect_to() {
  std::vector<std::string> entries;
  std::string_view rest = environment("ENVELARK_TEST_CONNECT_TO");
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    // Empty pieces are skipped: "a,,b," gives two entries.
    if (!entry.empty()) entries.emplace_back(entry);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return entries;
}

std::string test_authority_file() { return std::string(environment("ENVELARK_TEST_AUTHORITY")); }

std::optional<accounts::DnsConfig::Server> test_name_server() {
  const std::string_view text = environment("ENVELARK_TEST_NAME_SERVER");
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  accounts::DnsConfig::Server server{std::string(text.substr(0, colon))};
  const std::string_view port = text.substr(colon + 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), server.port);
  if (error != std::errc{} || end != port.data() + port.size() || server.address.empty())
    return std::nullopt;
  return server;
}

bool hold_page_script_for_tests(std::string_view path) {
  const std::string_view hold = environment("ENVELARK_TEST_HOLD_SCRIPTS");
  if (hold.empty() || !path.ends_with(".js")) return false;
  // Held on the blocking pool's thread: only the tests wait on it, and they let it go. The
  // file "{hold}.held" tells them the script is being held.
  std::error_code error;
  // An error while looking counts as no file, so a failed check ends the hold instead of throwing.
  if (!std::filesystem::exists(hold, error)) return true;
  std::ofstream(std::string(hold) + ".held").put('\n');
  while (std::filesystem::exists(hold, error))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

#else

bool hold_page_script_for_tests(std::string_view) { return false; }
std::vector<std::string> test_connect_to() { return {}; }
std::string test_authority_file() { return {}; }
std::optional<accounts::DnsConfig::Server> test_name_server() { return std::nullopt; }

#endif

}  // namespace envelark::app

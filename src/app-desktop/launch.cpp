// Reading the command line of this start and of later ones.
#include "app-desktop/launch.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app-desktop/activation.h"

namespace envelark::app {

// Takes the process's arguments apart and decides from them whether the program starts without its
// window. The start_hidden check looks for the flag first and only then asks find_activation_url
// for a link, whose host settles the answer. Both searches skip index 0 as the program path, so a
// list that lacks it has its first real argument ignored.
std::vector<std::string> collect_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    // Stepping over the NUL keeps empty arguments in place and adds none after the final
    // terminator.
    start = end + 1;
  }
  return arguments;
}

std::optional<std::string> find_activation_url(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A first colon at index 8 also guarantees eight characters before it, so the comparison below
    // stays inside the argument.
    if (argument.find(':') != 8) continue;
    bool envelark = std::equal(argument.begin(), argument.begin() + 8, "envelark",
                               [](char a, char b) { return (a | 0x20) == b; });
    if (envelark) return argument;
  }
  return std::nullopt;
}

std::string_view scheme_body_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool start_hidden(const std::vector<std::string>& arguments) {
  if (std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end(),
                "--background") != arguments.end())
    return true;
  auto url = find_activation_url(arguments);
  if (!url) return false;
  auto parts = split_activation_url(*url);
  // Hosts compare by exact case, unlike the scheme.
  return parts && (parts->host == "archive" || parts->host == "read" || parts->host == "copy");
}

}  // namespace envelark::app

// Reading the command line of this start and of later ones.
#include "app/launch.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/app.h"
#include "platform/window.h"

namespace envelark::app {

// Reads the process's own command line and works out what a start asks for. start_hidden passes
// the URL from find_activation_url to activation_host and judges the host, while
// on_second_instance looks only for the background flag before showing the window. The lists begin
// with the program path, so the searches skip the first element.
std::vector<std::string> collect_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    // Each argument ends in a NUL, so two in a row mean an empty argument, which is kept.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::optional<std::string> find_activation_url(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The scheme has eight letters, so a colon at index 8 also ensures that there are eight
    // characters to compare.
    if (argument.find(':') != 8) continue;
    bool envelark = std::equal(argument.begin(), argument.begin() + 8, "envelark",
                               [](char a, char b) { return (a | 0x20) == b; });
    if (envelark) return argument;
  }
  return std::nullopt;
}

std::optional<std::string> activation_host(const std::string& url) {
  std::size_t colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon + 1, 2, "//") != 0) return std::nullopt;
  // Without a closing delimiter the count stays huge and substr takes the rest of the text.
  std::string authority = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - colon - 3);
  // The user part goes first, then the port: "u@archive:80" becomes "archive:80" and then
  // "archive".
  if (std::size_t at = authority.rfind('@'); at != std::string::npos)
    authority = authority.substr(at + 1);
  if (std::size_t port = authority.rfind(':'); port != std::string::npos) {
    std::string digits = authority.substr(port + 1);
    // An empty port passes this test, so "archive:" gives "archive".
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    authority = authority.substr(0, port);
  }
  // A host of this scheme is kept as written; spaces and controls make the URL unreadable.
  if (authority.empty() || std::any_of(authority.begin(), authority.end(),
                                       [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return std::nullopt;
  return authority;
}

// The result is a view of the caller's text and must not outlive it.
std::string_view scheme_body_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool start_hidden(const std::vector<std::string>& arguments) {
  // The minimum keeps the start of the search inside an empty list.
  if (std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end(),
                "--background") != arguments.end())
    return true;
  auto url = find_activation_url(arguments);
  if (!url) return false;
  auto host = activation_host(*url);
  // The host is compared with its case, unlike the scheme.
  return host && (*host == "archive" || *host == "read" || *host == "copy");
}

void on_second_instance(App& app, const std::vector<std::string>& arguments) {
  // Mail links and activation URLs are handled here once their parsers exist; until then a
  // second start brings the window to the front, as one without a request does.
  std::fprintf(stderr, "envelark: a second start handed over %zu arguments\n",
               arguments.empty() ? 0 : arguments.size() - 1);
  if (std::find(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end(),
                "--background") != arguments.end())
    return;
  // Without a main window nothing is shown.
  if (platform::Window* window = app.main_window()) window->show();
}

}  // namespace envelark::app

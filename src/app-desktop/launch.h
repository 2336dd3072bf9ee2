// The program's command line as the windowed role reads it: the hidden start, where an
// activation URL stands among the arguments (activation.h acts on it), and URL scheme paths.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::app {

// The process's arguments as texts, the program path first.
std::vector<std::string> collect_arguments();

// The first argument after the program path whose scheme is "envelark" in any case.
std::optional<std::string> find_activation_url(const std::vector<std::string>& arguments);

// True when the main window stays hidden at start: "--background", or an activation URL whose
// action (archive, read, copy) needs no window.
bool start_hidden(const std::vector<std::string>& arguments);

// A URL scheme's request path as the scheme's body receives it: without leading slashes.
std::string_view scheme_body_path(std::string_view path);

}  // namespace envelark::app

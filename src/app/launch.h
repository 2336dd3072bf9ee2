// The program's command line as the windowed role reads it: the hidden start, activation URLs,
// and what a second start hands over to the running instance.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::app {

class App;

// The process's arguments as texts, the program path first.
std::vector<std::string> collect_arguments();

// The first argument after the program path whose scheme is "envelark" in any case.
std::optional<std::string> find_activation_url(const std::vector<std::string>& arguments);

// The host of an "envelark://host/…" URL as written, or none.
std::optional<std::string> activation_host(const std::string& url);

// True when the main window stays hidden at start: "--background", or an activation URL whose
// action (archive, read, copy) needs no window.
bool start_hidden(const std::vector<std::string>& arguments);

// A URL scheme's request path as the scheme's body receives it: without leading slashes.
std::string_view scheme_body_path(std::string_view path);

// The single-instance callback: a second start's arguments reach the running instance here.
void on_second_instance(App& app, const std::vector<std::string>& arguments);

}  // namespace envelark::app

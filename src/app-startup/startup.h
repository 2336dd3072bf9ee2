// The start of the windowed role: the configuration, the shell with its facilities and URL
// schemes, the setup hook that opens the store and builds the main window, and the event loop.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::app {

class App;

// Never returns in the usual sense: its value is the process's exit code.
int run();

// The data directory: $ENVELARK_DATA_DIR when set (tests), else the folder named after the
// application identifier in the user's data folder.
std::filesystem::path resolve_data_directory(std::string_view identifier);

// The setup hook, once the event loop runs. Throws envelark::Error to end start-up.
void setup_app(App& app);

}  // namespace envelark::app

// The native side of the page bridge: the script that gives the page its `envelarkNative`
// object, the messages the page posts, the raw-body calls it makes through the "ipc" scheme,
// and the app's own origin that serves the embedded page files.
#pragma once
#include <string_view>

namespace envelark::app {

class App;

// The page-side script, run in the top frame before the page's own script.
std::string_view bridge_script();

// Registers the "app" and "ipc" schemes and the message handler on the app's shell.
void install_bridge(App& app);

}  // namespace envelark::app

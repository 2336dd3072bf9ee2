// The application handle: what command bodies, tasks and the shell's callbacks reach the running
// program through: the configuration, the managed states, the runtime, the windows and events.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "app/states.h"

namespace envelark::platform {
class Shell;
class Window;
}  // namespace envelark::platform

namespace envelark::app {

class Runtime;

class App {
 public:
  App(AppContext context, platform::Shell& shell, Runtime& runtime)
      : context_(std::move(context)), shell_(shell), runtime_(runtime) {}
  // Stops the runtime first: its tasks and blocking work hold this handle and its states.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const { return context_; }
  States& states() { return states_; }
  Runtime& runtime() { return runtime_; }
  platform::Shell& shell() { return shell_; }

  // The window labelled "main", once the setup hook has built it; main thread only.
  platform::Window* main_window();

  // Raises `event` to every page with `payload_json` as its payload, and to the listeners in
  // this process. Any thread.
  void emit(std::string_view event, std::string_view payload_json);

  // Called on the raising thread for every event raised from now on; kept for good.
  using Listener = std::function<void(std::string_view event, std::string_view payload_json)>;
  void listen(Listener listener);

 private:
  AppContext context_;
  platform::Shell& shell_;
  Runtime& runtime_;
  States states_;
  std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<const Listener>> listeners_;
};

}  // namespace envelark::app

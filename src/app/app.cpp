// The application handle's events and window look-up.
#include "app/app.h"

#include "app/runtime.h"
#include "mail-core/json.h"
#include "platform/shell.h"

namespace envelark::app {

// Each event goes out by two routes, first as a script evaluated in the pages and then to the
// in-process listeners collected under the mutex. Destruction stops the runtime while the handle's
// members are still alive.
App::~App() { runtime_.stop(); }

platform::Window* App::main_window() { return shell_.find_window("main"); }

void App::emit(std::string_view event, std::string_view payload_json) {
  std::string script = "window.envelarkNative&&window.envelarkNative.__emit(" +
                       core::json::quote(event) + "," + std::string(payload_json) + ")";
  shell_.evaluate_in_pages(std::move(script));
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    // The list is copied under the lock and called without it, so a listener may itself call
    // listen or emit without deadlocking.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) (*listener)(event, payload_json);
}

void App::listen(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::make_shared<const Listener>(std::move(listener)));
}

}  // namespace envelark::app

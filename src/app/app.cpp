// The application handle's events and window look-up.
#include "app/app.h"

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace envelark::app {

platform::Window* App::main_window() { return shell_.find_window("main"); }

void App::emit(std::string_view event, std::string_view payload_json) {
  std::string script = "window.envelarkNative&&window.envelarkNative.__emit(" + json_quote(event) +
                       "," + std::string(payload_json) + ")";
  shell_.evaluate_in_pages(std::move(script));
}

std::string json_quote(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace envelark::app

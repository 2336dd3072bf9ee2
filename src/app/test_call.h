// Calling a command as the page does, for tests and benchmarks: one call, waited for.
#pragma once
#include <future>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/json_tree.h"

namespace envelark::app::testing {

// Makes the call and waits for its one answer; "<unhandled>" when no command has the name.
inline Answer call_with(Call call) {
  std::promise<Answer> answer;
  bool handled = invoke_handler(std::move(call), [&](Answer a) { answer.set_value(std::move(a)); });
  if (!handled) return {false, "<unhandled>"};
  return answer.get_future().get();
}

// The same for a call with these arguments (a JSON object).
inline Answer call_command(App& app, std::string name, std::string_view json) {
  return call_with(Call(std::move(name), parse_json(json), &app));
}

}  // namespace envelark::app::testing

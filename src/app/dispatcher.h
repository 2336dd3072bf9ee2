// The one door from the page to the back end: matches a command name among the program's 69
// commands and runs its body at once or as a task on the runtime, answering exactly once.
#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/call.h"

namespace envelark::app {

// What goes back to the page: a JSON text, or the one failure text.
struct Answer {
  bool ok;
  std::string text;
};
// Called once per handled call, from whichever thread finished it.
using Responder = std::function<void(Answer)>;

// False when no command has this name (the call is given back unanswered).
bool invoke_handler(Call call, Responder respond);

// Every command name, for the tests.
std::span<const std::string_view> command_names();

}  // namespace envelark::app

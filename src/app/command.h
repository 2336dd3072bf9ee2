// What a command body looks like, and the helpers bodies share: replies, the managed-state
// look-up with its refusal, and the answer of commands not built yet.
//
// A body that works on a managed state takes it as a second parameter, `(const Call&, State&)`;
// the command table looks the state up before the body runs and refuses the call by the state's
// name when it was never placed.
#pragma once
#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/call.h"
#include "app/errors.h"

namespace envelark::app {

// A body runs as a task on the runtime and answers a JSON text.
using TaskBody = asio::awaitable<std::string> (*)(const Call& call);
// A body answered on the thread that delivered the call (the main thread).
using AtOnceBody = std::string (*)(const Call& call);
// What a task's command notes as its call arrives, on that thread, before the task waits its
// turn. Must not block; what it throws is left to the task to say.
using ArrivalStep = void (*)(const Call& call);

// The reply of a command that answers nothing.
inline std::string reply_null() { return "null"; }

// The managed state of type T, named `key` in the refusal when it was never placed.
template <class T>
T& call_state(const Call& call, std::string_view key) {
  std::shared_ptr<T> state = call.app().states().find<T>();
  if (!state)
    throw CallRefused("state `" + std::string(key) + "` is not available to command `" +
                      call.name() + "`");
  return *state;  // states are never removed
}

inline constexpr std::string_view kNotAvailableYet =
    "That isn't available in this version of Envelark yet.";

}  // namespace envelark::app

// What the notifications ask of a window beyond what the core does with it.
#pragma once
#include "platform/window.h"

namespace envelark::platform {

// Shown, not minimised and holding the keyboard focus: the user is looking at it. Main thread.
bool window_in_front(const Window& window);

}  // namespace envelark::platform

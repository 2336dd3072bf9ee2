// Running the independent steps of one batch (one per message) on a few threads at once.
#pragma once
#include <cstddef>
#include <functional>

namespace envelark::core {

// Runs work(0) … work(count − 1) on up to four threads (the caller's among them), a thread for
// every `per_thread` steps; the first exception any of them threw is thrown once all are done.
// The steps must touch nothing of one another's.
void side_by_side(std::size_t count, const std::function<void(std::size_t)>& work,
                  std::size_t per_thread = 8);

}  // namespace envelark::core

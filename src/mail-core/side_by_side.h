// Running the independent steps of one batch (one per message) on a few threads at once.
#pragma once
#include <cstddef>
#include <functional>

namespace envelark::core {

// Runs work(0) … work(count − 1) on up to `most_threads` threads (the caller's among them, and
// never more than the machine's cores), a thread for every `per_thread` steps; the first
// exception any of them threw is thrown once all are done. The steps must touch nothing of one
// another's.
void side_by_side(std::size_t count, const std::function<void(std::size_t)>& work,
                  std::size_t per_thread = 8, std::size_t most_threads = 4);

}  // namespace envelark::core

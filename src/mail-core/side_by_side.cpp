/*
 * The caller and its helpers draw step numbers from one atomic counter, so quick steps leave no
 * thread idle, and a throwing step doesn't stop the rest.
 */
#include "mail-core/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace envelark::core {

void side_by_side(std::size_t count, const std::function<void(std::size_t)>& work,
                  std::size_t per_thread, std::size_t most_threads) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // At 8 per thread, 20 steps give at most two threads; 7 give 0, so the caller works alone.
  const std::size_t threads = std::min({std::max<std::size_t>(most_threads, 1), cores,
                                        count / std::max<std::size_t>(per_thread, 1)});
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard guard(failure_lock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    run();
  }
  // The helpers joined as their vector was destroyed, so no lock is needed.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace envelark::core

// The local-AI worker role of the executable: its arguments, and the hand-over to the worker.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace envelark::app {

// The worker's device choice from its third argument: none (processor only), empty (the
// runtime's default graphics device) or a graphics device's name.
std::optional<std::string> parse_gpu_argument(const char* argument);

// Runs the worker and answers its exit code: 0 after a normal end, 1 when it can't start.
int run_worker_role(const std::filesystem::path& runtime_folder,
                    const std::optional<std::string>& device);

}  // namespace envelark::app

// The worker role's entry: the arguments handed to the local-AI worker.
#include "app/worker_role.h"

#include <string_view>

#include "mail-ai/worker.h"

namespace envelark::app {

std::optional<std::string> parse_gpu_argument(const char* argument) {
  if (!argument) return std::nullopt;
  std::string text(argument);  // bytes kept as given; the worker compares device names
  if (text == "gpu") return std::string();
  if (std::string_view(text).starts_with("gpu=")) return text.substr(4);
  return std::nullopt;
}

int run_worker_role(const std::filesystem::path& runtime_folder,
                    const std::optional<std::string>& device) {
  return ai::run_ai_worker(runtime_folder, device);
}

}  // namespace envelark::app

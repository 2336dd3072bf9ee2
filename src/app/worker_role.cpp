// The worker role's entry; the worker itself comes with the local-AI issue.
#include "app/worker_role.h"

#include <cstdio>
#include <string_view>

namespace envelark::app {

std::optional<std::string> parse_gpu_argument(const char* argument) {
  if (!argument) return std::nullopt;
  std::string text(argument);  // bytes kept as given; the worker compares device names
  if (text == "gpu") return std::string();
  if (std::string_view(text).starts_with("gpu=")) return text.substr(4);
  return std::nullopt;
}

int run_worker_role(const std::filesystem::path&, const std::optional<std::string>&) {
  // The language-model runtime is not part of this build yet: the worker can't start.
  std::fputs("the local AI worker is not available in this build\n", stderr);
  return 1;
}

}  // namespace envelark::app

// The envelark executable: the local-AI worker when started with --ai-worker, the windowed mail
// client otherwise.
#include <cstring>

#include "app-startup/startup.h"
#include "app/worker_role.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--ai-worker") == 0) {
    return envelark::app::run_worker_role(
        argc > 2 ? argv[2] : "", envelark::app::parse_gpu_argument(argc > 3 ? argv[3] : nullptr));
  }
  return envelark::app::run();
}

// posix_spawn of the worker with close-on-exec pipes.
#include "mail-ai/worker_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Gives the caller two descriptors to a fresh child: one to write requests, one to read replies.
// The child's ends of both pipes are mapped onto its standard streams before it runs, and the
// parent then drops its own copies of them. Failures come back as system error text, with the
// pipes already made closed again.
extern char** environ;

namespace envelark::ai {

std::expected<WorkerProcess, std::string> start_worker_process(
    const std::filesystem::path& program, const std::filesystem::path& runtime_folder,
    const std::string& device_argument, int error_output) {
  int to_worker[2];
  int from_worker[2];
  if (pipe2(to_worker, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (pipe2(from_worker, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may overwrite errno.
    const int error = errno;
    close(to_worker[0]);
    close(to_worker[1]);
    return std::unexpected(std::strerror(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's copies only.
  posix_spawn_file_actions_adddup2(&actions, to_worker[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_worker[1], STDOUT_FILENO);
  if (error_output >= 0) posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);

  const std::string program_text = program.string();
  const std::string folder_text = runtime_folder.string();
  // These pointers borrow from the strings above and the caller's argument, which all outlive the
  // spawn.
  std::vector<char*> argv = {
      const_cast<char*>(program_text.c_str()), const_cast<char*>("--ai-worker"),
      const_cast<char*>(folder_text.c_str()), const_cast<char*>(device_argument.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept from_worker[1] open, reading the replies would never reach an end after the
  // worker exits.
  close(to_worker[0]);
  close(from_worker[1]);
  // posix_spawn returns its error number, so errno isn't consulted here.
  if (spawned != 0) {
    close(to_worker[1]);
    close(from_worker[0]);
    return std::unexpected(std::strerror(spawned));
  }
  return WorkerProcess{pid, to_worker[1], from_worker[0]};
}

}  // namespace envelark::ai

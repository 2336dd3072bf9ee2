// Starting the executable's worker role as a child process with pipes for its standard input
// and output, as the local AI service does.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace envelark::ai {

struct WorkerProcess {
  pid_t pid = -1;
  int input = -1;   // the worker's standard input: write requests here
  int output = -1;  // the worker's standard output: read replies here
};

// Starts `program --ai-worker <runtime folder> <device argument>` with its standard error on
// `error_output`. The device argument ("cpu", "gpu" or "gpu=" and a card's name) is one argument
// whatever it holds; the pipes' parent ends are close-on-exec, so no other child inherits them.
std::expected<WorkerProcess, std::string> start_worker_process(
    const std::filesystem::path& program, const std::filesystem::path& runtime_folder,
    const std::string& device_argument, int error_output);

}  // namespace envelark::ai

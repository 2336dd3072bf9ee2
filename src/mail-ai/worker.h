// The executable's worker role: loads the llama.cpp runtime from a folder, says "ready" with its
// graphics devices, then serves requests from standard input one at a time, writing replies on
// standard output, until its input ends.
//
// run_ai_worker owns the process's standard streams; the other pieces are here so that tests can
// drive them in-process.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mail-ai/protocol.h"
#include "mail-ai/runtime.h"

namespace envelark::ai {

// Where replies go: write_reply in the worker, a list in tests.
using ReplySink = std::function<void(const Reply&)>;

// The models loaded so far, by path (compared component by component); never unloaded.
struct LoadedModels {
  std::shared_ptr<RuntimeBinding> binding;
  DeviceChoice device;
  std::map<std::filesystem::path, std::unique_ptr<LoadedModel>> models;
};

// The loaded model, loading it first when needed (on the chosen device, then once more on the
// processor if that fails); the failure text otherwise.
std::expected<const LoadedModel*, std::string> get_or_load_model(LoadedModels& models,
                                                                 const std::string& path);

// Requests waiting for the loop, first in first out; closed when the input has ended.
class RequestQueue {
 public:
  void push(Request request);
  void close();
  // The next request, waiting for one; none once closed and empty.
  std::optional<Request> pop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Request> requests_;
  bool closed_ = false;
};

// The intake: reads request lines from `input` (a file descriptor) until it ends, can't be read
// or holds a line that isn't UTF-8; answers unreadable lines itself, stores a cancel's id at once
// and queues everything else. Closes the queue when it returns.
void read_worker_requests(int input, std::atomic<std::uint64_t>& cancel_slot, RequestQueue& queue,
                          const ReplySink& reply);

// Serves one request completely.
void serve_request(const Request& request, LoadedModels& models,
                   const std::atomic<std::uint64_t>& cancel_slot, const ReplySink& reply);

// The whole role: 0 once the input has ended and every queued request is served, 1 when the
// runtime can't be started (after a "failed" reply with id 0).
int run_ai_worker(const std::filesystem::path& runtime_folder, const DeviceChoice& device);

}  // namespace envelark::ai

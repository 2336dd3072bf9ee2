// The worker process: start-up, the intake thread, the request loop and the loaded models.
#include "mail-ai/worker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "mail-ai/embed.h"
#include "mail-ai/generate.h"
#include "mail-core/unicode.h"

namespace envelark::ai {

namespace {

// Runs the worker: it opens the runtime, announces itself, then answers requests from standard
// input until the intake stops. A second thread runs read_worker_requests, which parses lines and
// queues them, while the main thread pops requests and hands them to serve_request. A cancel skips
// the queue and goes straight into the shared cancel_slot, so it can be seen while an earlier
// request is still being served. Closing the queue is what ends the main loop. The constant is the
// struct size the shim must report at start-up.
constexpr std::size_t kContextRequestSize = 24;

// The "gpu" of "ready": the named card when it is usable, else the first graphics device.
std::optional<std::string> chosen_gpu(const RuntimeBinding& binding, const DeviceChoice& device,
                                      const std::vector<std::string>& gpus) {
  if (!device) return std::nullopt;
  if (std::find(gpus.begin(), gpus.end(), *device) != gpus.end()) return *device;
  if (GgmlDevice* first = first_gpu_device(binding)) return describe_device(binding, first);
  return std::nullopt;
}

// One request line handed on; false when reading must stop.
bool take_line(std::string_view line, std::atomic<std::uint64_t>& cancel_slot, RequestQueue& queue,
               const ReplySink& reply) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Invalid UTF-8 ends the intake for good, whereas a line that fails to parse is answered under
  // id 0 and reading goes on.
  if (!core::is_valid_utf8(line)) return false;
  auto request = parse_request(line);
  if (!request) {
    reply(FailedReply{0, "unreadable request: " + request.error()});
  } else if (const auto* cancel = std::get_if<CancelRequest>(&*request)) {
    cancel_slot.exchange(cancel->id);
  } else {
    queue.push(std::move(*request));
  }
  return true;
}

}  // namespace

std::expected<const LoadedModel*, std::string> get_or_load_model(LoadedModels& models,
                                                                 const std::string& path) {
  const std::filesystem::path key(path);
  if (auto found = models.models.find(key); found != models.models.end())
    return found->second.get();
  // This starting error never reaches the caller: either the load on the device or the one without
  // a device replaces it.
  std::expected<std::unique_ptr<LoadedModel>, RuntimeError> loaded =
      std::unexpected(RuntimeError::step("load the model"));
  if (models.device) loaded = load_model(models.binding, path, models.device);
  // A failed load on the device is tried again without one, and a second failure is the one
  // reported; nothing is cached then, so a later request tries afresh.
  if (!loaded) loaded = load_model(models.binding, path, std::nullopt);
  if (!loaded) return std::unexpected(runtime_error_text(loaded.error()));
  // The map holds unique_ptrs, so the pointer returned stays valid when further models are added.
  return models.models.emplace(key, std::move(*loaded)).first->second.get();
}

void RequestQueue::push(Request request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  ready_.notify_one();
}

void RequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<Request> RequestQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !requests_.empty(); });
  // Requests still queued at the close are handed out first; empty here means closed and drained.
  if (requests_.empty()) return std::nullopt;
  Request request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

void read_worker_requests(int input, std::atomic<std::uint64_t>& cancel_slot, RequestQueue& queue,
                          const ReplySink& reply) {
  std::string buffer;
  char chunk[65536];
  bool reading = true;
  while (reading) {
    const ssize_t got = ::read(input, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // At the end, bytes after the last line feed form one last line.
      if (got == 0 && !buffer.empty()) take_line(buffer, cancel_slot, queue, reply);
      break;
    }
    // What is left in the buffer has no line feed, so the search starts at the new bytes.
    const std::size_t scanned = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\n', scanned); end != std::string::npos;
         end = buffer.find('\n', start)) {
      if (!take_line(std::string_view(buffer).substr(start, end - start), cancel_slot, queue,
                     reply)) {
        reading = false;
        break;
      }
      start = end + 1;
    }
    // Drops the lines dealt with and keeps the unfinished one; take_line works on views of the
    // buffer, so this waits until after the loop.
    buffer.erase(0, start);
  }
  // Reached on both ways out of the loop; without it pop would wait for ever and the worker would
  // not end.
  queue.close();
}

void serve_request(const Request& request, LoadedModels& models,
                   const std::atomic<std::uint64_t>& cancel_slot, const ReplySink& reply) {
  if (const auto* load = std::get_if<LoadRequest>(&request)) {
    auto loaded = get_or_load_model(models, load->model);
    if (loaded) {
      reply(LoadedReply{load->id});
    } else {
      reply(FailedReply{load->id, loaded.error()});
    }
  } else if (const auto* generate = std::get_if<GenerateRequest>(&request)) {
    generate_text(*generate, models, cancel_slot, reply);
  } else if (const auto* embed = std::get_if<EmbedRequest>(&request)) {
    embed_texts(*embed, models, reply);
  }
}

int run_ai_worker(const std::filesystem::path& runtime_folder, const DeviceChoice& device) {
  // A reply to a reader that has gone must fail as a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // An abort inside the runtime must not try to attach a debugger to the process.
  setenv("GGML_NO_BACKTRACE", "1", 0);
  const auto start_failed = [](const RuntimeError& error) {
    write_reply(FailedReply{0, runtime_error_text(error)});
    return 1;
  };
  if (shim_context_request_size() != kContextRequestSize) {
    return start_failed(
        RuntimeError::loading("the shim and these bindings disagree about a struct"));
  }
  auto binding = open_runtime(runtime_folder);
  if (!binding) return start_failed(binding.error());

  const std::vector<std::string> gpus = list_gpu_devices(**binding);
  // Sent before the intake thread exists, so no reply to a request can precede it.
  write_reply(ReadyReply{chosen_gpu(**binding, device, gpus), gpus});

  std::atomic<std::uint64_t> cancel_slot{0};
  RequestQueue queue;
  const ReplySink reply = [](const Reply& r) { write_reply(r); };
  std::thread intake([&] { read_worker_requests(STDIN_FILENO, cancel_slot, queue, reply); });

  {
    // The loaded models are freed at the end of this block, before the join and while binding
    // still exists.
    LoadedModels models{*binding, device, {}};
    while (std::optional<Request> request = queue.pop()) {
      serve_request(*request, models, cancel_slot, reply);
    }
  }
  intake.join();
  return 0;
}

}  // namespace envelark::ai

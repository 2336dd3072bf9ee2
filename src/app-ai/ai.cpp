// The AI service's record, readiness checks, the worker process with its reply reader, requests
// and their replies, and the commands of warm-up, cancel, status, switches and GPU choice.
#include "app-ai/ai.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "app-ai/ai_internal.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "app/runtime.h"
#include "base/log.h"
#include "mail-ai/runtime.h"
#include "mail-ai/worker_process.h"
#include "mail-core/json.h"
#include "mail-core/json_writer.h"
#include "mail-core/unicode.h"
#include "mail-store/embeddings.h"
#include "mail-store/settings.h"
#include "platform/system_facts.h"
#include "platform/xdg_desktop.h"

namespace envelark::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ----- The record and the files -----

namespace {

// A variable that is set but empty counts as unset, so both cases give the fallback.
std::string environment_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::move(fallback);
}

}  // namespace

// Hosts, checksums and the runtime's size come from the environment, while the model sizes are
// fixed here. The names are keys: download_item looks items up by them, and the verified and
// download-status maps are indexed by them. The runtime stands first, which also makes it the item
// download_item falls back to.
std::array<DownloadItem, 3> default_download_items() {
  const std::string models = environment_or("ENVELARK_AI_MODEL_HOST", "");
  const std::string runtime = environment_or("ENVELARK_AI_RUNTIME_HOST", "");
  std::uint64_t runtime_size = 0;
  try {
    // stoull throws on text without leading digits and on a number out of range. The size then
    // stays 0 and the list is still built, so a bad variable can't stop the Ai record from being
    // made.
    runtime_size = std::stoull(environment_or("ENVELARK_AI_RUNTIME_SIZE", "0"));
  } catch (...) {
    log_current_failure("ENVELARK_AI_RUNTIME_SIZE is not a size");
  }
  return {{
      {"runtime",
       "https://" + runtime +
           "/ggml-org/llama.cpp/releases/download/b12058/llama-b12058-bin-linux-x64.tar.gz",
       environment_or("ENVELARK_AI_RUNTIME_SHA256", ""), "llama-b12058-bin-linux-x64.tar.gz",
       runtime_size},
      {"writing-model",
       "https://" + models +
           "/LiquidAI/LFM3-1.7B-GGUF/resolve/cd0c74c575b5c416f3011b5b4c298077f26ca8c2/"
           "LFM3-1.7B-Q4_K_M.gguf",
       environment_or("ENVELARK_AI_WRITING_MODEL_SHA256", ""), "LFM3-1.7B-Q4_K_M.gguf", 1099627808},
      {"search-model",
       "https://" + models +
           "/ggml-org/embeddinggemma-300M-GGUF/resolve/0f741b5a6585bd53aeb15cd1372c56f2a0f65e12/"
           "embeddinggemma-300M-Q8_0.gguf",
       environment_or("ENVELARK_AI_SEARCH_MODEL_SHA256", ""), "embeddinggemma-300M-Q8_0.gguf",
       333590944},
  }};
}

// If the program's own path can't be found, it is left empty here and start_ai_helper refuses to
// start a worker, so construction doesn't fail over it.
Ai::Ai(const fs::path& data_dir)
    : dir(data_dir / "ai"), program(platform::executable_path().value_or(fs::path())) {}

Ai::~Ai() = default;

// An unknown name gives the first item instead of an error, so the spelling must match
// default_download_items exactly. The reference points into ai.items and is valid no longer than
// ai.
const DownloadItem& download_item(const Ai& ai, std::string_view name) {
  for (const DownloadItem& item : ai.items) {
    if (item.name == name) return item;
  }
  return ai.items.front();
}

const DownloadItem& model_item(const Ai& ai, AiFeature feature) {
  return download_item(ai, feature == AiFeature::writing ? "writing-model" : "search-model");
}

fs::path model_path(const Ai& ai, AiFeature feature) {
  return ai.dir / "downloads" / model_item(ai, feature).file;
}

fs::path runtime_folder(const Ai& ai) { return ai.dir / kRuntimeFolder; }

// lstat doesn't follow links, so a symbolic link gets no stamp even when it points at a regular
// file. The stamp joins size, inode and modification time in nanoseconds: 5 s and 20 ns become
// 5,000,000,020. A file that was replaced or rewritten can thus be told from the one stamped
// before.
std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileStamp{
      static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// All three libraries must be regular files themselves. A link in place of one makes the whole
// runtime count as absent, as does an error while looking.
bool runtime_libraries_present(const fs::path& folder) {
  for (std::string_view name : {"ggml-base", "ggml", "llama"}) {
    std::error_code error;
    const auto status = fs::symlink_status(ai::runtime_library_path(folder, name), error);
    if (error || !fs::is_regular_file(status)) return false;
  }
  return true;
}

// The runtime is judged by its unpacked libraries, a model by its file. The model's size is
// compared first, then its present stamp must equal the one stored in verified. A file of the
// right size with no matching entry is therefore not ready, and no checksum is computed here.
bool download_ready(const Ai& ai, const DownloadItem& item) {
  if (item.name == "runtime") return runtime_libraries_present(runtime_folder(ai));
  const std::optional<FileStamp> stamp = stamp_of(ai.dir / "downloads" / item.file);
  if (!stamp || stamp->size != item.size) return false;
  // The cast is there because callers hold a const Ai while the map has to be locked. The lookup
  // changes nothing in it.
  auto verified = const_cast<Ai&>(ai).verified.lock();
  const auto found = verified->find(item.name);
  return found != verified->end() && found->second == *stamp;
}

// A feature is on when its setting exists, whatever its text. Absent app state or a failed read
// counts as off. The writer lock is taken in here, so the callers in this code release it before
// they call.
bool feature_enabled(App& app, AiFeature feature) {
  std::shared_ptr<AppState> state = app.states().find<AppState>();
  if (!state) return false;
  try {
    auto writer = state->writer->lock();
    return store::read_setting(*writer, feature == AiFeature::writing ? "ai_writing" : "ai_search")
        .has_value();
  } catch (...) {
    return false;
  }
}

bool feature_usable(App& app, const Ai& ai, AiFeature feature) {
  return feature_enabled(app, feature) && download_ready(ai, download_item(ai, "runtime")) &&
         download_ready(ai, model_item(ai, feature));
}

// A failing event is logged and dropped, so a command that has already done its work still
// succeeds.
void raise_ai_changed(App& app) {
  try {
    app.emit("ai-changed", "null");
  } catch (...) {
    log_current_failure("ai-changed event");
  }
}

// For command handlers: a missing Ai becomes a refusal that names the command, so they can use the
// result without a null check.
std::shared_ptr<Ai> call_ai(const Call& call) {
  std::shared_ptr<Ai> ai = call.app().states().find<Ai>();
  if (!ai) throw CallRefused("state `ai` is not available to command `" + call.name() + "`");
  return ai;
}

void throw_sentence(const std::string& text) { throw UserMessage(text); }

// ----- Reply queues and the reader thread -----

void ReplyQueue::push(ai::Reply reply) {
  {
    std::lock_guard lock(mutex_);
    // A reply that arrives after close is dropped, so nothing follows the end that a taker may
    // already have seen.
    if (closed_) return;
    replies_.push_back(std::move(reply));
  }
  // Notified after the mutex is released, so that a woken taker doesn't run straight into it.
  wake_.notify();
}

void ReplyQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify();
}

// There are three outcomes. An empty outer optional means nothing has come yet and the caller
// should wait; a filled outer with an empty inner means the queue is closed and drained; both
// filled means a reply. Queued replies go out before the close is reported, so a final reply
// pushed just before close isn't lost.
std::optional<std::optional<ai::Reply>> ReplyQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (!replies_.empty()) {
    ai::Reply reply = std::move(replies_.front());
    replies_.pop_front();
    return std::optional<ai::Reply>(std::move(reply));
  }
  // This returns a filled outer optional holding an empty inner one, unlike the nullopt below.
  if (closed_) return std::optional<ai::Reply>();
  return std::nullopt;
}

namespace {

// The start's outcome, settled at most once by the reader.
struct StartSlot {
  std::mutex mutex;
  std::optional<std::expected<void, std::string>> outcome;
  net::WakeSignal wake;

  void settle(std::expected<void, std::string> result) {
    {
      std::lock_guard lock(mutex);
      // The first outcome wins. The reader settles a failure whenever it ends, and this keeps that
      // from replacing an earlier success or a more exact reason.
      if (outcome) return;
      outcome = std::move(result);
    }
    wake.notify();
  }
};

// What the detached reader thread needs, held by shared pointers so that it may outlive both the
// Helper and the Ai. The output descriptor belongs to the reader, which closes it at its end.
struct ReaderShares {
  std::shared_ptr<Locked<ReportedGpu>> reported_gpu;
  std::shared_ptr<Locked<std::optional<std::vector<std::string>>>> found_gpus;
  std::shared_ptr<PendingMap> pending;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<StartSlot> start;
  int output = -1;
  bool gpu_start = false;
};

// Reply kinds without an id field give 0.
std::uint64_t reply_id(const ai::Reply& reply) {
  return std::visit(
      [](const auto& r) -> std::uint64_t {
        if constexpr (requires { r.id; }) {
          return r.id;
        } else {
          return 0;
        }
      },
      reply);
}

// A ready reply, or a failure with id 0, settles the start. Everything else goes to the queue
// registered under its id, and a reply whose id is no longer pending is dropped.
void route_reply(ReaderShares& shares, ai::Reply reply) {
  if (auto* ready = std::get_if<ai::ReadyReply>(&reply)) {
    // Recorded only for a worker started with the GPU on, so a processor-only start says nothing
    // about the card. The outer optional tells whether such a start has reported, the inner one
    // what it found.
    if (shares.gpu_start) *shares.reported_gpu->lock() = ReportedGpu(ready->gpu);
    *shares.found_gpus->lock() = ready->gpus;
    shares.start->settle({});
    return;
  }
  if (auto* failed = std::get_if<ai::FailedReply>(&reply); failed && failed->id == 0) {
    shares.start->settle(std::unexpected(failed->reason));
    return;
  }
  const std::uint64_t id = reply_id(reply);
  // Any reply other than a piece ends its request. The queue is closed and its entry removed,
  // which lets stop_idle_helper take an empty map as no work under way.
  const bool final = !std::holds_alternative<ai::PieceReply>(reply);
  auto pending = shares.pending->lock();
  const auto found = pending->find(id);
  if (found == pending->end()) return;
  found->second->push(std::move(reply));
  if (final) {
    found->second->close();
    pending->erase(found);
  }
}

// Runs on its own thread until the pipe ends, a read fails or a line isn't valid UTF-8. Reads
// needn't match lines, so the unfinished rest is carried over: reading "ab" and then "c\nd" gives
// the line "abc" and keeps "d" for the next read.
void read_worker_replies(ReaderShares shares) {
  std::vector<char> buffer(8192);
  std::string line;
  bool ended_cleanly = true;
  for (;;) {
    const ssize_t got = ::read(shares.output, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      line.append(chunk.substr(0, end));
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      // Checked on the whole line, because one character's bytes may be split between two reads.
      if (!core::is_valid_utf8(line)) {
        ended_cleanly = false;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto reply = ai::parse_reply(line)) route_reply(shares, std::move(*reply));
      line.clear();
    }
    if (!ended_cleanly) break;
  }
  // A last line without a newline is still parsed, so a worker that writes its reply and exits at
  // once is heard.
  if (ended_cleanly && !line.empty() && core::is_valid_utf8(line)) {
    if (auto reply = ai::parse_reply(line)) route_reply(shares, std::move(*reply));
  }
  ::close(shares.output);
  // Cleared before the queues are closed, so a caller woken by a closed queue who asks again gets
  // a new worker rather than this one.
  shares.running->store(false);
  {
    auto pending = shares.pending->lock();
    // Requests still waiting learn here that no more replies will come. next_reply then returns
    // empty without setting timed_out.
    for (auto& [id, queue] : *pending) queue->close();
    pending->clear();
  }
  shares.start->settle(std::unexpected(std::string("The AI stopped as it was starting.")));
}

// Gives "cpu" when the GPU is off, "gpu" when it is on with no card chosen, and for a card named A
// "gpu=A".
std::string device_argument(const Ai& ai) {
  if (!ai.use_gpu.load()) return "cpu";
  std::optional<std::string> card = *const_cast<Ai&>(ai).gpu_card.lock();
  return card ? "gpu=" + *card : "gpu";
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole process.
// With the signal ignored, write fails instead and write_line can return false. The static makes
// this happen once, even with several threads.
void ignore_broken_pipes() {
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  static_cast<void>(done);
}

// Gives each started worker its own number, so that a request can tell its worker from a later
// one.
std::atomic<std::uint64_t> next_worker_serial{0};

}  // namespace

// Accepts null. The kill comes before the wait, since waitpid blocks until the process has ended,
// and the wait is needed to keep a dead child from staying behind as a zombie. The output pipe
// isn't touched because the reader owns it.
void terminate_worker(std::unique_ptr<Helper> helper) {
  if (!helper) return;
  if (helper->pid > 0) ::kill(helper->pid, SIGKILL);
  if (helper->input >= 0) ::close(helper->input);
  // Keeps the destructor from closing the same descriptor again, which by then might belong to
  // something else.
  helper->input = -1;
  if (helper->pid > 0) {
    while (::waitpid(helper->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  helper->pid = -1;
}

Helper::~Helper() {
  if (input >= 0) ::close(input);
}

// The caller holds helper_lock.
asio::awaitable<std::expected<void, std::string>> start_ai_helper(std::shared_ptr<Ai> ai) {
  if (ai->helper && ai->helper->running->load()) {
    *ai->last_used.lock() = Clock::now();
    co_return std::expected<void, std::string>();
  }
  // A worker that ended by itself must still be reaped, so this runs before a new start too. Every
  // failure from here on leaves ai->helper null.
  terminate_worker(std::move(ai->helper));
  const std::string device = device_argument(*ai);
  const bool gpu_start = ai->use_gpu.load();
  std::error_code made;
  fs::create_directories(ai->dir, made);
  if (made) co_return std::unexpected(sentence_for(system_failure(made)));
  const int log =
      ::open((ai->dir / "helper.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0)
    co_return std::unexpected(
        sentence_for(system_failure(std::error_code(errno, std::generic_category()))));
  // The worker is started from this program's own executable, so without its path there is nothing
  // to run.
  if (ai->program.empty()) {
    ::close(log);
    co_return std::unexpected(
        sentence_for(Failure(FailureCode::Local, "the program's own path can't be found")));
  }
  ignore_broken_pipes();
  auto started = ai::start_worker_process(ai->program, runtime_folder(*ai), device, log);
  ::close(log);
  if (!started) co_return std::unexpected("couldn't start the AI helper: " + started.error());
  // Below normal priority, so that the desktop stays responsive while a model runs.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(started->pid), 10);

  auto helper = std::make_unique<Helper>();
  helper->pid = started->pid;
  helper->input = started->input;
  helper->serial = ++next_worker_serial;
  auto start = std::make_shared<StartSlot>();
  // The reader shares the helper's pending map and running flag, which is how later requests get
  // their replies and how start_ai_helper notices a dead worker.
  ReaderShares shares{ai->reported_gpu, ai->found_gpus, helper->pending, helper->running, start,
                      started->output,  gpu_start};
  try {
    std::thread(read_worker_replies, std::move(shares)).detach();
  } catch (...) {
    // Without a reader nobody would hear the worker: it must not keep running.
    ::close(started->output);
    terminate_worker(std::move(helper));
    co_return std::unexpected(std::string("The AI didn't start."));
  }

  // Waits for the reader to settle the start, or for the limit. The outcome is checked again after
  // each wake-up, so a wake without an outcome only leads to another wait.
  const auto deadline = Clock::now() + ai->start_limit;
  for (;;) {
    {
      std::lock_guard lock(start->mutex);
      if (start->outcome) break;
    }
    if (Clock::now() >= deadline) break;
    auto woken = start->wake.wait_until(deadline);
    co_await std::move(woken);
  }
  std::optional<std::expected<void, std::string>> outcome;
  {
    std::lock_guard lock(start->mutex);
    outcome = start->outcome;
  }
  // Covers both the time limit, where outcome is empty, and a start that failed with a reason. The
  // worker is stopped either way, so a slow one can't become ready later unnoticed.
  if (!outcome || !*outcome) {
    terminate_worker(std::move(helper));
    co_return std::unexpected(outcome ? outcome->error() : std::string("The AI didn't start."));
  }
  // The helper is published only once it is ready. Code that finds ai->helper set can therefore
  // rely on its start having succeeded.
  ai->helper = std::move(helper);
  *ai->last_used.lock() = Clock::now();
  co_return std::expected<void, std::string>();
}

namespace {

void set_request_id(ai::Request& request, std::uint64_t id) {
  std::visit([id](auto& r) { r.id = id; }, request);
}

// Writes the whole line; false when the worker's end is gone.
bool write_line(int fd, std::string_view line) {
  // A pipe may take only part of the line: if 4 of 10 bytes are written, the loop goes on with the
  // other 6. An interrupted write is repeated.
  while (!line.empty()) {
    const ssize_t wrote = ::write(fd, line.data(), line.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    line.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

// Holds helper_lock from the start check to the end of the write, so the worker can't be swapped
// in between and lines from concurrent requests can't mix. The lock is released on return, and
// replies are awaited without it.
asio::awaitable<std::expected<SentRequest, std::string>> send_ai_request(std::shared_ptr<Ai> ai,
                                                                         ai::Request request) {
  net::AsyncLock lock = co_await ai->helper_lock.lock();
  std::expected<void, std::string> started = co_await start_ai_helper(ai);
  if (!started) co_return std::unexpected(started.error());
  if (!ai->helper) co_return std::unexpected(std::string("the AI helper isn't running"));
  // fetch_add returns the old value, so a counter at 0 gives id 1. Id 0 is what route_reply takes
  // for a failed start.
  const std::uint64_t id = ai->next_request_id.fetch_add(1) + 1;
  set_request_id(request, id);
  auto queue = std::make_shared<ReplyQueue>();
  // Registered before the line is written, because a quick reply would otherwise find no queue and
  // be dropped.
  ai->helper->pending->lock()->insert_or_assign(id, queue);
  std::expected<std::string, std::string> line = ai::encode_request(request);
  if (!line) co_return std::unexpected(sentence_for(Failure(FailureCode::Local, line.error())));
  if (!write_line(ai->helper->input, *line)) {
    // Marks the worker as dead without waiting for the reader to notice, so the next request
    // starts a new one.
    ai->helper->running->store(false);
    co_return std::unexpected(std::string(kAiStopped));
  }
  *ai->last_used.lock() = Clock::now();
  co_return SentRequest{id, std::move(queue), ai->helper->serial};
}

// Empty means either that the queue closed or that the limit passed, and only the latter sets
// timed_out. The limit starts anew with each call, so it bounds the silence between two replies,
// not the length of a whole answer.
asio::awaitable<std::optional<ai::Reply>> next_reply(std::shared_ptr<Ai> ai, SentRequest request,
                                                     bool* timed_out) {
  const auto deadline = Clock::now() + ai->reply_limit;
  for (;;) {
    if (auto taken = request.replies->try_take()) co_return std::move(*taken);
    if (Clock::now() >= deadline) break;
    auto woken = request.replies->wake().wait_until(deadline);
    co_await std::move(woken);
  }
  // A worker that stays silent this long is stuck: stop it, so the next request gets a new one.
  if (timed_out) *timed_out = true;
  net::AsyncLock lock = co_await ai->helper_lock.lock();
  // While this waited for the lock, another request may have replaced the worker. Comparing
  // serials keeps the new one from being killed for the old one's silence.
  if (ai->helper && ai->helper->serial == request.worker) terminate_worker(std::move(ai->helper));
  co_return std::nullopt;
}

// The flag sits on the Helper, so it goes away together with the worker that loaded the model.
asio::awaitable<void> mark_writing_loaded(std::shared_ptr<Ai> ai) {
  net::AsyncLock lock = co_await ai->helper_lock.lock();
  if (ai->helper) ai->helper->writing_loaded = true;
}

asio::awaitable<void> stop_ai_helper(std::shared_ptr<Ai> ai) {
  // Raised before waiting for the lock, so the stop is already visible in the count while a start
  // or a send still holds helper_lock.
  ai->stop_count.fetch_add(1);
  net::AsyncLock lock = co_await ai->helper_lock.lock();
  terminate_worker(std::move(ai->helper));
}

// Stops a worker unused for more than 180 seconds, but only if no request is pending. After 200
// seconds of a long generation the worker stays, since its entry is still in the map.
asio::awaitable<void> stop_idle_helper(std::shared_ptr<Ai> ai) {
  Clock::duration elapsed{};
  {
    auto last = ai->last_used.lock();
    const auto now = Clock::now();
    // Guards against a last use stamped at or after now, which counts as no time passed.
    elapsed = now > *last ? now - *last : Clock::duration::zero();
  }
  const bool idle = elapsed > std::chrono::seconds(180);
  net::AsyncLock lock = co_await ai->helper_lock.lock();
  if (idle && ai->helper && ai->helper->pending->lock()->empty()) {
    terminate_worker(std::move(ai->helper));
  }
}

// Half the processors, held between 1 and 8: 1 gives 1, 6 gives 3 and 32 gives 8. An unknown count
// gives 4.
std::uint32_t thread_count() {
  const unsigned n = platform::processor_count();
  if (n == 0) return 4;
  return std::clamp(n / 2, 1u, 8u);
}

// Sends the prompt, passes each piece to on_piece as it arrives and returns the full text from the
// final reply. The token is the caller's own handle for the request, which ai_cancel translates
// into the worker's id.
asio::awaitable<std::expected<std::string, std::string>> generate_text(
    std::shared_ptr<Ai> ai, std::vector<ai::Segment> prompt, std::uint32_t max_tokens,
    float temperature, std::uint64_t token, std::function<void(std::string_view)> on_piece) {
  ai::GenerateRequest request;
  request.model = model_path(*ai, AiFeature::writing).string();
  request.prompt = std::move(prompt);
  request.max_tokens = max_tokens;
  request.temperature = temperature;
  request.threads =
      static_cast<std::int32_t>(ai->fixed_threads ? ai->fixed_threads : thread_count());
  std::expected<SentRequest, std::string> sent = co_await send_ai_request(ai, std::move(request));
  if (!sent) co_return std::unexpected(sent.error());
  // The id exists only once the request is sent, so a cancel that comes earlier finds no entry and
  // does nothing. A token used again points at the newest request.
  ai->cancel_tokens.lock()->insert_or_assign(token, sent->id);
  // This is the result if the queue closes without a final reply, that is, if the worker ended
  // midway. A timeout, a failure or a finished text replaces it.
  std::expected<std::string, std::string> result = std::unexpected(std::string(kAiStopped));
  bool done = false;
  for (;;) {
    bool timed_out = false;
    std::optional<ai::Reply> reply = co_await next_reply(ai, *sent, &timed_out);
    if (!reply) {
      if (timed_out) result = std::unexpected(std::string(kAiTooSlow));
      break;
    }
    if (auto* piece = std::get_if<ai::PieceReply>(&*reply)) {
      on_piece(piece->text);
    } else if (auto* finished = std::get_if<ai::DoneReply>(&*reply)) {
      result = std::move(finished->text);
      done = true;
      break;
    } else if (auto* failed = std::get_if<ai::FailedReply>(&*reply)) {
      result = std::unexpected(std::move(failed->reason));
      break;
    }
  }
  // Every way out of the loop comes through here, so a later cancel with this token finds nothing.
  ai->cancel_tokens.lock()->erase(token);
  *ai->last_used.lock() = Clock::now();
  // Only a finished generation shows that the model is loaded. After this, warm_up returns early
  // while the same worker runs.
  if (done) co_await mark_writing_loaded(ai);
  co_return result;
}

// ----- Warm-up and cancel -----

namespace {

// Loads the writing model ahead of the first request. The lock is confined to the check, because
// send_ai_request takes the same lock and would otherwise wait on it forever.
asio::awaitable<void> warm_up(std::shared_ptr<Ai> ai) {
  {
    net::AsyncLock lock = co_await ai->helper_lock.lock();
    if (ai->helper && ai->helper->running->load() && ai->helper->writing_loaded) co_return;
  }
  // Of several warm-ups at once, the one that finds the flag false goes on and the others return.
  // It is cleared at the end whether or not the load worked, so a failed one can be tried again.
  if (ai->warming.exchange(true)) co_return;
  ai::LoadRequest load;
  load.model = model_path(*ai, AiFeature::writing).string();
  std::expected<SentRequest, std::string> sent = co_await send_ai_request(ai, std::move(load));
  if (sent) {
    std::optional<ai::Reply> reply = co_await next_reply(ai, *sent);
    if (reply && std::holds_alternative<ai::LoadedReply>(*reply)) co_await mark_writing_loaded(ai);
  }
  ai->warming.store(false);
}

}  // namespace

asio::awaitable<std::string> ai_warm(const Call& call) {
  std::shared_ptr<Ai> ai = call_ai(call);
  if (feature_usable(call.app(), *ai, AiFeature::writing)) {
    // The command answers at once while the load runs on its own. The spawned coroutine holds a
    // shared pointer, so the Ai lives until it is done.
    asio::co_spawn(call.app().runtime().executor(), warm_up(ai), asio::detached);
  }
  co_return reply_null();
}

// Passes a cancel request to the worker and doesn't wait for its effect. The waiting generate_text
// isn't ended from here but by what the worker replies. An unknown or finished token is no error.
asio::awaitable<std::string> ai_cancel(const Call& call) {
  std::shared_ptr<Ai> ai = call_ai(call);
  const std::uint64_t token = read_count_argument(call, "token");
  std::optional<std::uint64_t> id;
  {
    // Copied out in a small scope, so the token map isn't locked during the wait for helper_lock.
    auto tokens = ai->cancel_tokens.lock();
    if (auto found = tokens->find(token); found != tokens->end()) id = found->second;
  }
  if (!id) co_return reply_null();
  net::AsyncLock lock = co_await ai->helper_lock.lock();
  // A cancel never starts a worker: without one there is nothing to stop.
  if (ai->helper) {
    if (auto line = ai::encode_request(ai::CancelRequest{*id}))
      write_line(ai->helper->input, *line);
  }
  co_return reply_null();
}

// ----- Switches, removal, status and GPU -----

namespace {

// Off is written as no value, in keeping with feature_enabled, which goes by whether the setting
// exists.
void write_setting_or_fail(AppState& state, std::string_view key,
                           const std::optional<std::string>& value) {
  auto writer = state.writer->lock();
  store::write_setting(*writer, key, value);  // a DbError reaches the page as its user message
}

}  // namespace

// The setting is written first, so if that fails nothing has been started. Switching off leaves
// the files on disk; ai_remove_downloads is what frees them.
asio::awaitable<std::string> ai_set_feature(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  const std::string feature = read_text_argument(call, "feature");
  if (feature != "search" && feature != "writing") {
    call.refuse("feature", "unknown variant `" + feature + "`, expected `search` or `writing`");
  }
  const bool on = read_flag_argument(call, "on");
  write_setting_or_fail(state, feature == "search" ? "ai_search" : "ai_writing",
                        on ? std::optional<std::string>("on") : std::nullopt);
  if (on) start_ai_downloads(ai, call.app(), feature == "writing");
  ai->index_wakeup.notify();
  raise_ai_changed(call.app());
  co_return reply_null();
}

// Removes only what no enabled feature needs. With search off and writing on, the search model and
// the stored embeddings go, while the writing model and the runtime stay.
asio::awaitable<std::string> ai_remove_downloads(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  // The worker is stopped first, because it may be using the very files that are removed below.
  co_await stop_ai_helper(ai);
  const bool search = feature_enabled(call.app(), AiFeature::search);
  const bool writing = feature_enabled(call.app(), AiFeature::writing);
  std::error_code ignored;
  if (!search) {
    fs::remove(model_path(*ai, AiFeature::search), ignored);
    {
      auto writer = state.writer->lock();
      store::delete_embeddings_except(*writer, std::nullopt);
    }
    {
      auto slot = ai->vector_index.lock();
      slot->index.reset();
      // Raised under the same lock as the reset, so anyone who noted the earlier count can tell
      // that the index has changed.
      ++slot->changes;
    }
  }
  if (!writing) {
    fs::remove(model_path(*ai, AiFeature::writing), ignored);
    // Both features share the runtime, so it goes only when neither is on.
    if (!search) fs::remove_all(runtime_folder(*ai), ignored);
  }
  raise_ai_changed(call.app());
  co_return reply_null();
}

namespace {

void write_feature_status(App& app, Ai& ai, AiFeature feature, core::json::Writer& out) {
  const DownloadItem& runtime = download_item(ai, "runtime");
  const DownloadItem& model = model_item(ai, feature);
  std::uint64_t downloaded = 0;
  bool downloading = false;
  std::optional<std::string> error;
  // The setting and the files are checked before download_status is locked, so that lock isn't
  // held while the others are taken.
  const bool on = feature_enabled(app, feature);
  const bool runtime_ready = download_ready(ai, runtime);
  const bool model_ready = download_ready(ai, model);
  {
    auto status = ai.download_status.lock();
    for (const DownloadItem* item : {&runtime, &model}) {
      const auto found = status->find(item->name);
      // Bytes on disk count, checked or not, so that space taken by a switched-off feature's
      // files from an earlier run can be freed.
      bool present = item == &runtime ? runtime_ready : model_ready;
      if (!present) {
        const auto stamp = stamp_of(ai.dir / "downloads" / item->file);
        // A model file of full size counts here even if unverified, but it doesn't make the
        // feature ready. The runtime counts only once its libraries are in place.
        present = item != &runtime && stamp && stamp->size == item->size;
      }
      // Present items count in full, others by their progress. With a runtime of 100 bytes in
      // place and 50 of a 300-byte model fetched, this comes to 150 of 400.
      if (present) {
        downloaded += item->size;
      } else if (found != status->end()) {
        downloaded += found->second.downloaded;
      }
      if (found != status->end()) {
        downloading = downloading || found->second.downloading;
        // The first error found is kept, and the runtime is looked at before the model.
        if (!error && found->second.error) error = found->second.error;
      }
    }
  }
  out.begin_object()
      .boolean("on", on)
      .boolean("ready", on && runtime_ready && model_ready)
      .u64("downloaded", downloaded)
      .u64("total", runtime.size + model.size)
      .boolean("downloading", downloading)
      .optional_string("error", error)
      .end_object();
}

}  // namespace

asio::awaitable<std::string> ai_status(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  std::int64_t indexed = 0, messages = 0;
  {
    // The writer lock ends with this block, since write_feature_status takes it again through
    // feature_enabled.
    auto writer = state.writer->lock();
    const store::IndexProgress progress = store::index_progress(*writer);
    indexed = progress.indexed;
    messages = progress.messages;
  }
  std::string out;
  core::json::Writer object(out);
  object.begin_object();
  write_feature_status(call.app(), *ai, AiFeature::search, object.key("search"));
  write_feature_status(call.app(), *ai, AiFeature::writing, object.key("writing"));
  object.boolean("gpu", ai->use_gpu.load());
  // Copied out, so none of these locks is held while the answer is written.
  ReportedGpu reported = *ai->reported_gpu->lock();
  std::vector<std::string> gpus = ai->found_gpus->lock()->value_or(std::vector<std::string>());
  std::optional<std::string> card = *ai->gpu_card.lock();
  // No report yet and a report of no GPU look the same to the page.
  object.optional_string("gpuFound", reported ? *reported : std::nullopt);
  object.string_list("gpus", gpus);
  object.optional_string("gpuCard", card);
  object.i64("indexed", indexed).i64("messages", messages);
  // 0x1p-30 is 2 to the power of -30, so 8,589,934,592 bytes come out as 8.
  const double memory = static_cast<double>(platform::total_memory_bytes()) * 0x1p-30;
  object.raw("memoryGb", fmt::format("{}", memory));
  object.end_object();
  co_return out;
}

namespace {

// The device is handed over only when a worker starts, so a new choice needs a restart. With the
// GPU on and the runtime present, a worker is started at once, because its ready reply is what
// reports the card. With the GPU off, the next request starts one.
asio::awaitable<void> apply_gpu_choice(std::shared_ptr<Ai> ai, App& app) {
  co_await stop_ai_helper(ai);
  *ai->reported_gpu->lock() = std::nullopt;
  if (ai->use_gpu.load() && download_ready(*ai, download_item(*ai, "runtime"))) {
    net::AsyncLock lock = co_await ai->helper_lock.lock();
    // A failed start is ignored: the choice is already saved, and the GPU then simply stays
    // unreported.
    static_cast<void>(co_await start_ai_helper(ai));
  }
  raise_ai_changed(app);
}

}  // namespace

asio::awaitable<std::string> ai_set_gpu(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  const bool on = read_flag_argument(call, "on");
  write_setting_or_fail(state, "ai_gpu", on ? std::optional<std::string>("on") : std::nullopt);
  // Changed only after the setting is stored, so a failed write leaves the running choice as it
  // was.
  ai->use_gpu.store(on);
  co_await apply_gpu_choice(ai, call.app());
  co_return reply_null();
}

asio::awaitable<std::string> ai_set_gpu_card(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  std::optional<std::string> card = read_optional_text_argument(call, "card");
  // A blank name means no particular card, which device_argument turns into plain "gpu".
  if (card && core::trim_white_space(*card).empty()) card.reset();
  write_setting_or_fail(state, "ai_gpu_card", card);
  *ai->gpu_card.lock() = card;
  co_await apply_gpu_choice(ai, call.app());
  co_return reply_null();
}

// ----- Start-up -----

void setup_ai(App& app, std::shared_ptr<Ai> ai) {
  // Placed before start_ai_tasks, which is given only the app and not the Ai.
  app.states().place(ai);
  start_ai_tasks(app);
  std::shared_ptr<AppState> state = app.states().find<AppState>();
  if (state) {
    try {
      // This lock ends with the try block, before feature_enabled takes it again in the loop
      // below.
      auto writer = state->writer->lock();
      if (store::read_setting(*writer, "ai_gpu")) ai->use_gpu.store(true);
      if (auto card = store::read_setting(*writer, "ai_gpu_card")) *ai->gpu_card.lock() = *card;
    } catch (...) {
      log_current_failure("reading the AI's graphics settings");
    }
  }
  for (AiFeature feature : {AiFeature::search, AiFeature::writing}) {
    // Takes up downloads for features that are on but lack a ready file, for instance after the
    // program was closed halfway through one.
    if (feature_enabled(app, feature) && (!download_ready(*ai, download_item(*ai, "runtime")) ||
                                          !download_ready(*ai, model_item(*ai, feature)))) {
      start_ai_downloads(ai, app, feature == AiFeature::writing);
    }
  }
  // A weak pointer, so the listener doesn't keep the Ai alive and does nothing once it is gone.
  std::weak_ptr<Ai> weak = ai;
  app.listen([weak](std::string_view event, std::string_view) {
    if (event != "mail-changed") return;
    if (std::shared_ptr<Ai> live = weak.lock()) live->index_wakeup.notify();
  });
}

}  // namespace envelark::app

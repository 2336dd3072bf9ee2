// The local AI service: its one shared record, the worker process it starts on demand and talks
// to in JSON lines, the downloads of the runtime and models, the AI commands, and the background
// indexing behind search by meaning.
//
// Start-up creates the `Ai` record, places it in the managed state and calls start_ai_tasks; the
// commands below reach it from there. Everything runs as tasks on the runtime, apart from one
// reply-reader thread per started worker.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/call.h"
#include "base/locked.h"
#include "mail-ai/protocol.h"
#include "mail-ai/vectors.h"
#include "net/async_mutex.h"
#include "net/wake.h"

namespace envelark::app {

struct AppState;

class App;

// One file the AI features need, fetched over HTTPS and checked against its size and digest.
struct DownloadItem {
  std::string name;  // "runtime", "writing-model" or "search-model"
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::string file;    // its name in the downloads folder
  std::uint64_t size = 0;
};

// The three items in the order runtime, writing model, search model, with the two hosts and the
// digests taken from the settings of the environment (ENVELARK_AI_MODEL_HOST,
// ENVELARK_AI_RUNTIME_HOST, ENVELARK_AI_{RUNTIME,WRITING_MODEL,SEARCH_MODEL}_SHA256 and
// ENVELARK_AI_RUNTIME_SIZE).
std::array<DownloadItem, 3> default_download_items();

struct DownloadStatus {
  std::optional<std::string> error;  // the user message of the last failed run
  std::uint64_t downloaded = 0;
  bool downloading = false;
};

enum class AiFeature { search, writing };

// What the worker last said about graphics devices: nothing since the last reset, or its device
// (none when it runs on the processor).
using ReportedGpu = std::optional<std::optional<std::string>>;

// A file as it was when its digest was last found right: a changed file has to be checked again.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The search model's vectors in memory, and a count of the changes made to the stored vectors
// since start, by which a load tells whether what it read is still current.
struct IndexSlot {
  std::optional<ai::VectorIndex> index;
  std::uint64_t changes = 0;
};

struct Helper;  // the running worker
class ReplyQueue;

struct Ai {
  explicit Ai(const std::filesystem::path& data_dir);
  ~Ai();

  std::filesystem::path dir;      // the data directory's "ai"
  std::filesystem::path program;  // the executable started as the worker (this one)
  std::array<DownloadItem, 3> items = default_download_items();
  std::string extra_ca_file;  // tests: their own certificate authority for the downloads

  std::shared_ptr<Locked<ReportedGpu>> reported_gpu = std::make_shared<Locked<ReportedGpu>>();
  std::shared_ptr<Locked<std::optional<std::vector<std::string>>>> found_gpus =
      std::make_shared<Locked<std::optional<std::vector<std::string>>>>();
  net::AsyncMutex helper_lock;
  std::unique_ptr<Helper> helper;  // only while helper_lock is held
  std::atomic<std::uint64_t> next_request_id{0};
  Locked<std::chrono::steady_clock::time_point> last_used{std::chrono::steady_clock::now()};
  Locked<std::map<std::string, DownloadStatus>> download_status;
  Locked<std::map<std::string, FileStamp>> verified;  // item name → the file that passed
  Locked<IndexSlot> vector_index;
  std::size_t vector_width = 768;  // components per vector of the search model
  net::WakeSignal index_wakeup;
  Locked<std::unordered_map<std::uint64_t, std::uint64_t>> cancel_tokens;
  Locked<std::optional<std::string>> gpu_card;
  std::atomic<std::uint64_t> stop_count{0};
  std::atomic<bool> use_gpu{false};
  std::atomic<bool> warming{false};

  // How long the worker may take to say it is ready, and to send the next reply of a request;
  // a worker that misses the second is stopped, as it no longer serves anyone.
  std::chrono::milliseconds start_limit{60'000};
  std::chrono::milliseconds reply_limit{300'000};

  // Threads of every request when set; otherwise the machine decides (thread_count, and 2 for
  // indexing while the user is busy). Tests set 1: tiny models run slower on more.
  std::uint32_t fixed_threads = 0;

  // What ends the two long-lived tasks; the program never does, tests do before they go.
  std::array<asio::cancellation_signal, 2> task_stops;
};

// The item of that name.
const DownloadItem& download_item(const Ai& ai, std::string_view name);

// The feature's switch (settings `ai_search` / `ai_writing`; any stored value is on).
bool feature_enabled(App& app, AiFeature feature);
// A model: its file has exactly the item's size and its digest was found right for this very
// file. The runtime: its folder holds the runtime's libraries as regular files.
bool download_ready(const Ai& ai, const DownloadItem& item);
// Switch on, runtime ready, model ready, tested in that order.
bool feature_usable(App& app, const Ai& ai, AiFeature feature);

// The libraries the worker loads, as regular files, in the folder: the test the unpack and
// download_ready share.
bool runtime_libraries_present(const std::filesystem::path& folder);

// Creates the record, places it, starts the two long-lived tasks, restores the GPU choice and
// starts the missing downloads of switched-on features; "mail-changed" wakes the indexing.
void setup_ai(App& app, std::shared_ptr<Ai> ai);

// Ends the two long-lived tasks and waits until they were told.
void stop_ai_tasks(App& app, Ai& ai);

// The sending side of one request: its id and where its replies arrive.
struct SentRequest {
  std::uint64_t id = 0;
  std::shared_ptr<ReplyQueue> replies;
  std::uint64_t worker = 0;  // which start of the worker it went to
};
asio::awaitable<std::expected<SentRequest, std::string>> send_ai_request(std::shared_ptr<Ai> ai,
                                                                         ai::Request request);
// The next reply of a request; none when the worker went away. A request whose worker sends
// nothing within the reply limit stops that worker and gets none too, with `timed_out` set.
asio::awaitable<std::optional<ai::Reply>> next_reply(std::shared_ptr<Ai> ai, SentRequest request,
                                                     bool* timed_out = nullptr);
// Stops the worker (counted in stop_count) and waits for it to end.
asio::awaitable<void> stop_ai_helper(std::shared_ptr<Ai> ai);
// Stops the worker when it has been idle for more than 180 s and nothing is pending.
asio::awaitable<void> stop_idle_helper(std::shared_ptr<Ai> ai);

// `threads` of a request the user waits for: half the processors, within 1..8; 4 when unknown.
std::uint32_t thread_count();

// One streamed generation with the writing model; the final text or the error sentence.
asio::awaitable<std::expected<std::string, std::string>> generate_text(
    std::shared_ptr<Ai> ai, std::vector<ai::Segment> prompt, std::uint32_t max_tokens,
    float temperature, std::uint64_t token, std::function<void(std::string_view)> on_piece);

// Starts the runs of the feature's missing items (runtime first), each as its own task.
void start_ai_downloads(std::shared_ptr<Ai> ai, App& app, bool writing);

// The stored vectors of the search model in memory; loads them when absent.
std::expected<void, std::string> load_vector_index(App& app, Ai& ai);

// The commands.
asio::awaitable<std::string> ai_warm(const Call& call);
asio::awaitable<std::string> ai_cancel(const Call& call);
asio::awaitable<std::string> ai_set_feature(const Call& call, AppState& state);
asio::awaitable<std::string> ai_remove_downloads(const Call& call, AppState& state);
asio::awaitable<std::string> ai_status(const Call& call, AppState& state);
asio::awaitable<std::string> ai_set_gpu(const Call& call, AppState& state);
asio::awaitable<std::string> ai_set_gpu_card(const Call& call, AppState& state);
asio::awaitable<std::string> one_time_code(const Call& call, AppState& state);
asio::awaitable<std::string> ai_draft_new(const Call& call, AppState& state);
asio::awaitable<std::string> ai_summarise(const Call& call, AppState& state);
asio::awaitable<std::string> ai_draft_reply(const Call& call, AppState& state);
asio::awaitable<std::string> search_meaning(const Call& call, AppState& state);

}  // namespace envelark::app

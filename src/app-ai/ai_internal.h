// What the AI service's own files share: the worker record, the reply queues and small helpers.
// Included by the app/ai*.cpp files only.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "app-ai/ai.h"
#include "net/wake.h"

namespace envelark::app {

inline constexpr std::string_view kRuntimeFolder = "llama-b12058";
inline constexpr std::string_view kAiStopped = "The AI stopped unexpectedly. Try again.";
inline constexpr std::string_view kAiTooSlow = "The AI took too long to answer. Try again.";
inline constexpr std::string_view kTurnOnWriting =
    "Turn on Summaries and reply drafts in Settings first.";

// The receiving end of one request's replies: the reader pushes, the request takes.
class ReplyQueue {
 public:
  void push(ai::Reply reply);
  void close();  // no more replies: the request has its last one, or the worker went away
  // A reply; an empty inner value once closed and drained; nothing while still waiting.
  std::optional<std::optional<ai::Reply>> try_take();
  net::WakeSignal& wake() { return wake_; }

 private:
  std::mutex mutex_;
  std::deque<ai::Reply> replies_;
  bool closed_ = false;
  net::WakeSignal wake_;
};

using PendingMap = Locked<std::unordered_map<std::uint64_t, std::shared_ptr<ReplyQueue>>>;

struct Helper {
  ~Helper();
  pid_t pid = -1;
  int input = -1;
  std::uint64_t serial = 0;
  std::shared_ptr<PendingMap> pending = std::make_shared<PendingMap>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  bool writing_loaded = false;
};

const DownloadItem& model_item(const Ai& ai, AiFeature feature);
std::filesystem::path model_path(const Ai& ai, AiFeature feature);
std::filesystem::path runtime_folder(const Ai& ai);
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);
std::shared_ptr<Ai> call_ai(const Call& call);
void raise_ai_changed(App& app);

// Ends the worker's process and waits for it; its reader then ends every waiting request.
void terminate_worker(std::unique_ptr<Helper> helper);
// Makes sure a usable worker is in the slot; the caller holds helper_lock.
asio::awaitable<std::expected<void, std::string>> start_ai_helper(std::shared_ptr<Ai> ai);
asio::awaitable<void> mark_writing_loaded(std::shared_ptr<Ai> ai);
// Spawns ai_tick and the background indexing task.
void start_ai_tasks(App& app);

}  // namespace envelark::app

// Search by meaning: embedding requests, the in-memory index of the stored vectors, the search
// command, and the two long-lived tasks that index stored mail and stop an idle worker.
#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <future>

#include "app-ai/ai_internal.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/errors.h"
#include "app/json_out.h"
#include "app/runtime.h"
#include "base/log.h"
#include "mail-core/unicode.h"
#include "mail-store/conversations.h"
#include "mail-store/embeddings.h"
#include "mail-store/search.h"
#include "platform/system_facts.h"

namespace envelark::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The worker answered with vectors. embed_messages and search_meaning check the number themselves,
// since an answer with too few or none also arrives as this type.
struct EmbedVectors {
  std::vector<std::vector<float>> vectors;
};
struct EmbedFailed {
  // The worker answered and refused the texts, for the reason it gave. Background indexing reacts
  // by trying the messages one by one.
  std::string reason;
};
// No usable answer came: the request wasn't sent, or the wait ended without vectors or a refusal.
// This says nothing about the texts, so the same batch can be tried again later.
struct EmbedUnavailable {
  std::string text;
};
using EmbedOutcome = std::variant<EmbedVectors, EmbedFailed, EmbedUnavailable>;

// Despite its name, this sends one embedding request and waits for one reply. It reports failures
// in the returned variant, so that a search can show them and background indexing can choose
// between a retry and a marker.
asio::awaitable<EmbedOutcome> embedding_model_loader(std::vector<std::string> texts,
                                                     std::shared_ptr<Ai> ai,
                                                     std::uint32_t threads) {
  ai::EmbedRequest request;
  request.model = model_path(*ai, AiFeature::search).string();
  request.texts = std::move(texts);
  request.threads = static_cast<std::int32_t>(threads);
  std::expected<SentRequest, std::string> sent = co_await send_ai_request(ai, std::move(request));
  if (!sent) co_return EmbedUnavailable{sent.error()};
  bool timed_out = false;
  std::optional<ai::Reply> reply = co_await next_reply(ai, *sent, &timed_out);
  if (reply) {
    if (auto* vectors = std::get_if<ai::VectorsReply>(&*reply)) {
      co_return EmbedVectors{std::move(vectors->vectors)};
    }
    if (auto* failed = std::get_if<ai::FailedReply>(&*reply)) {
      co_return EmbedFailed{std::move(failed->reason)};
    }
  }
  // Reached with no reply or with one of another kind. timed_out, set by next_reply, chooses
  // between the two texts.
  co_return EmbedUnavailable{std::string(timed_out ? kAiTooSlow : kAiStopped)};
}

// Brings the in-memory index in line with a batch already written to the table. The change is
// counted even when no index is loaded, because load_vector_index may be reading the table right
// then and compares the counter to find out.
void apply_to_index(Ai& ai, const std::vector<store::MessageVectors>& batch) {
  auto slot = ai.vector_index.lock();
  ++slot->changes;
  if (!slot->index) return;
  for (const store::MessageVectors& message : batch) {
    std::vector<std::vector<std::int8_t>> vectors;
    for (const store::Bytes& chunk : message.chunks) {
      // The stored bytes are signed values, so the bits are copied unchanged: 0x7f becomes 127 and
      // 0x81 becomes -127.
      std::vector<std::int8_t> values(chunk.size());
      std::memcpy(values.data(), chunk.data(), chunk.size());
      vectors.push_back(std::move(values));
    }
    ai::replace_message_vectors(slot->index, message.message_id, vectors);
  }
}

}  // namespace

// Returns at once if an index is in place; otherwise it builds one from the table and puts it in
// place. The index lock is not held during the read, so the counter noted beforehand shows whether
// the copy is still current. On failure the slot stays as it was and the error text is returned.
std::expected<void, std::string> load_vector_index(App& app, Ai& ai) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      auto slot = ai.vector_index.lock();
      if (slot->index) return {};
      seen = slot->changes;
    }
    std::shared_ptr<AppState> state = app.states().find<AppState>();
    if (!state) return std::unexpected(std::string(kCouldNotReadMail));
    ai::VectorIndex index;
    index.dimension = ai.vector_width;
    try {
      auto reader = state->reader.lock();
      store::read_search_vectors(*reader, [&](store::VectorRow&& row) {
        // The vectors lie end to end in data, so a row of another width would shift those after
        // it. With a dimension of 4, the vector of ids[2] is bytes 8 to 11. A message with several
        // chunks has its id in the list once for each.
        if (row.vector.size() != index.dimension) return;
        index.ids.push_back(row.message_id);
        const auto* bytes = reinterpret_cast<const std::int8_t*>(row.vector.data());
        index.data.insert(index.data.end(), bytes, bytes + row.vector.size());
      });
    } catch (const store::DbError& error) {
      return std::unexpected(user_message_for_error(error));
    }
    auto slot = ai.vector_index.lock();
    if (slot->index) return {};  // another load came first; it is at least as current
    // Vectors stored or removed while the table was read make this copy stale: read again.
    if (slot->changes != seen) continue;
    slot->index = std::move(index);
    return {};
  }
}

// Replies null when a search by meaning doesn't apply, and throws when it applies but fails.
// Otherwise it ranks the messages by closeness to the query, turns them into conversations and
// fuses that list with the keyword ranking.
asio::awaitable<std::string> search_meaning(const Call& call, AppState& state) {
  std::shared_ptr<Ai> ai = call_ai(call);
  const std::string given = read_text_argument(call, "query");
  const std::string query(core::trim_white_space(given));
  // The length is counted in bytes after trimming, so "ab" is too short while a single three-byte
  // character passes. A colon anywhere, as in "from:anna", also ends the search here.
  if (!feature_usable(call.app(), *ai, AiFeature::search) || query.size() < 3 ||
      query.find(':') != std::string::npos) {
    co_return reply_null();
  }
  if (auto loaded = load_vector_index(call.app(), *ai); !loaded) throw UserMessage(loaded.error());
  {
    // The lock is released before the worker is awaited, so that indexing isn't held up meanwhile.
    // That is why the index is locked again for the ranking.
    auto slot = ai->vector_index.lock();
    if (!slot->index || slot->index->ids.empty()) co_return reply_null();
  }
  std::vector<std::string> texts{ai::query_embedding_text(query)};
  const std::uint32_t threads = ai->fixed_threads ? ai->fixed_threads : thread_count();
  EmbedOutcome outcome = co_await embedding_model_loader(std::move(texts), ai, threads);
  if (auto* failed = std::get_if<EmbedFailed>(&outcome)) throw UserMessage(failed->reason);
  if (auto* unavailable = std::get_if<EmbedUnavailable>(&outcome)) {
    throw UserMessage(unavailable->text);
  }
  auto& vectors = std::get<EmbedVectors>(outcome).vectors;
  if (vectors.empty()) throw Error("no vector came back", FailureCode::Local);
  std::vector<std::int64_t> meaning;
  {
    auto slot = ai->vector_index.lock();
    meaning = ai::rank_by_similarity(slot->index, vectors.back());
  }
  std::vector<store::ConversationRow> rows;
  {
    auto reader = state.reader.lock();
    // Stays empty when the parsed query has nothing to match, and the ranking by meaning is then
    // fused with an empty list.
    std::vector<std::int64_t> keyword;
    const store::SearchQuery parsed = store::parse_search_query(query);
    if (!parsed.match.empty()) {
      keyword = store::conversations_by_match_rank(*reader, parsed.match, 800, 100);
    }
    const std::vector<std::int64_t> by_meaning = store::conversations_of_messages(*reader, meaning);
    rows = store::read_conversation_by_id(*reader, ai::fuse_rankings(keyword, by_meaning));
  }
  co_return serialize_conversation_rows(rows);
}

// ----- Background indexing -----

namespace {

// Only failed lets the background task mark a message as having nothing to index. After
// unavailable or mismatched the messages stay unindexed and come up again.
enum class BatchKind { stored, failed, unavailable, mismatched };
struct BatchOutcome {
  BatchKind kind = BatchKind::stored;
  std::string text;
};

// Cancelling the task makes the wait throw, which is how a stop ends a loop that has no exit of
// its own.
asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// Embeds the texts of the messages in one request, then stores the vectors and updates the index.
// Nothing is written unless the whole request succeeded. A message without texts is stored with no
// chunks, which keeps it from being offered again.
asio::awaitable<BatchOutcome> embed_messages(App& app, std::shared_ptr<Ai> ai,
                                             std::vector<store::UnembeddedRow> messages,
                                             std::uint32_t threads) {
  std::vector<std::string> inputs;
  // If the first message gives two texts and the second one, this holds 0, 0, 1, and the third
  // vector goes to the second message.
  std::vector<std::size_t> owner;  // the message of each input
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (std::string& text :
         ai::message_embedding_texts(messages[i].subject, messages[i].body.value_or(""))) {
      inputs.push_back(std::move(text));
      owner.push_back(i);
    }
  }
  std::vector<store::MessageVectors> batch(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) batch[i].message_id = messages[i].message_id;
  if (!inputs.empty()) {
    // The texts are copied, not moved, because their number is compared with the number of vectors
    // below.
    EmbedOutcome outcome = co_await embedding_model_loader(inputs, ai, threads);
    if (auto* failed = std::get_if<EmbedFailed>(&outcome)) {
      co_return BatchOutcome{BatchKind::failed, failed->reason};
    }
    if (auto* unavailable = std::get_if<EmbedUnavailable>(&outcome)) {
      co_return BatchOutcome{BatchKind::unavailable, unavailable->text};
    }
    auto& vectors = std::get<EmbedVectors>(outcome).vectors;
    // One vector per text or nothing: a short answer would mark the rest as having nothing
    // to index, for good.
    if (vectors.size() != inputs.size()) {
      co_return BatchOutcome{BatchKind::mismatched, "the AI answered with the wrong vectors"};
    }
    for (std::size_t k = 0; k < vectors.size(); ++k) {
      const std::vector<std::int8_t> quantised = ai::quantise_vector(vectors[k]);
      store::Bytes bytes(quantised.size());
      std::memcpy(bytes.data(), quantised.data(), quantised.size());
      batch[owner[k]].chunks.push_back(std::move(bytes));
    }
  }
  std::shared_ptr<AppState> state = app.states().find<AppState>();
  try {
    // The table is written before the index, so a failed write leaves the index untouched. A load
    // running in between either reads the new rows or sees the counter move in apply_to_index.
    auto writer = state->writer->lock();
    store::store_embeddings(*writer, batch);
  } catch (const std::exception& error) {
    co_return BatchOutcome{BatchKind::unavailable, error.what()};
  }
  apply_to_index(*ai, batch);
  co_return BatchOutcome{};
}

// Deletes regular files in the downloads folder that belong to no current item, keeping both
// finished and partial downloads. Subfolders and symbolic links are left alone, and a missing
// folder means there is nothing to do.
void delete_stray_files(const Ai& ai) {
  std::vector<std::string> keep;
  for (const DownloadItem& item : ai.items) {
    keep.push_back(item.file);
    keep.push_back(item.file + ".part");
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(ai.dir / "downloads", error)) {
    std::error_code status_error;
    if (!entry.is_regular_file(status_error) || entry.is_symlink(status_error)) continue;
    const std::string name = entry.path().filename().string();
    if (std::ranges::find(keep, name) != keep.end()) continue;
    std::error_code removed;
    fs::remove(entry.path(), removed);
  }
}

// An unknown idle time counts as present, which keeps indexing at the lower thread count.
bool user_away() {
  const auto idle = platform::user_idle_time();
  return idle && *idle >= 60s;
}

// Each pass checks the conditions afresh, then does one piece of work: prune old vectors or index
// one batch. It waits and starts over when a condition isn't met, so changes to settings or power
// take effect without a restart.
asio::awaitable<void> ai_background_task(App& app, std::shared_ptr<Ai> ai) {
  delete_stray_files(*ai);
  std::uint32_t failures = 0;
  for (;;) {
    co_await stop_idle_helper(ai);
    if (!feature_usable(app, *ai, AiFeature::search)) {
      co_await ai->index_wakeup.wait_for(60s);
      continue;
    }
    if (!load_vector_index(app, *ai)) {
      co_await sleep_for(120s);
      continue;
    }
    if (platform::running_on_battery()) {
      co_await sleep_for(120s);
      continue;
    }
    std::shared_ptr<AppState> state = app.states().find<AppState>();
    // Stays 0 if pruning throws, so a failing prune doesn't keep new mail from being indexed.
    std::int64_t pruned = 0;
    try {
      auto writer = state->writer->lock();
      pruned = store::prune_other_model_embeddings(*writer, 2000);
    } catch (...) {
      log_current_failure("pruning search vectors of other models");
    }
    if (pruned > 0) {
      // The writer is free during this pause, so other writes can get in between two rounds of
      // pruning.
      co_await sleep_for(50ms);
      continue;
    }
    std::vector<store::UnembeddedRow> unindexed;
    try {
      auto writer = state->writer->lock();
      unindexed = store::unembedded_messages(*writer, 32);
    } catch (...) {
      unindexed.clear();
    }
    if (unindexed.empty()) {
      co_await ai->index_wakeup.wait_for(300s);
      continue;
    }
    // With the user present and no GPU in use, the batch gets 2 threads and a second of rest
    // follows it. A fixed thread count overrides the 2, but not the rest.
    const bool busy = !user_away() && !ai->use_gpu.load();
    const std::uint32_t threads = ai->fixed_threads ? ai->fixed_threads : busy ? 2 : thread_count();
    const std::uint64_t stops = ai->stop_count.load();
    BatchOutcome outcome = co_await embed_messages(app, ai, unindexed, threads);
    if (outcome.kind == BatchKind::unavailable) {
      // The worker was stopped while the batch ran, which explains the missing answer. The batch
      // is tried again without a delay and doesn't count as a failure.
      if (ai->stop_count.load() != stops) {
        failures = 0;
        continue;
      }
      ++failures;
      // The wait doubles with each failure in a row: 4, 8, 16, 32 and 64 seconds, then 128 cut to
      // 120. The shift is capped at 6.
      const auto seconds =
          std::min<std::uint64_t>(2ull << std::min<std::uint32_t>(failures, 6), 120);
      co_await sleep_for(std::chrono::seconds(seconds));
      continue;
    }
    if (outcome.kind != BatchKind::stored) {
      // The batch was refused as a whole: each message alone, and one refused on its own has
      // nothing the model can index.
      for (const store::UnembeddedRow& message : unindexed) {
        std::vector<store::UnembeddedRow> alone{message};
        BatchOutcome single = co_await embed_messages(app, ai, std::move(alone), threads);
        // A stored message was already saved by embed_messages, and one without a usable answer
        // must stay unindexed for a later pass.
        if (single.kind != BatchKind::failed) continue;
        try {
          auto writer = state->writer->lock();
          const store::MessageVectors marker{message.message_id, {}};
          store::store_embeddings(*writer, std::span(&marker, 1));
        } catch (...) {
          log_current_failure("marking a message the search can't index");
        }
        // The empty batch changes no vectors but moves the counter, so a load reading at this
        // moment reads again.
        apply_to_index(*ai, {});
      }
    } else {
      failures = 0;
    }
    raise_ai_changed(app);
    if (busy) co_await sleep_for(1s);
  }
}

// The background task can wait up to 300 seconds between passes, so this one checks for an idle
// worker every 30.
asio::awaitable<void> ai_tick(std::shared_ptr<Ai> ai) {
  for (;;) {
    co_await sleep_for(30s);
    co_await stop_idle_helper(ai);
  }
}

}  // namespace

void start_ai_tasks(App& app) {
  std::shared_ptr<Ai> ai = app.states().find<Ai>();
  if (!ai) return;
  // Each task has its own signal, because a cancellation signal has one slot and a second binding
  // would replace the first. The tasks hold the Ai by shared pointer, but the App by reference, so
  // the App must outlive them.
  asio::co_spawn(app.runtime().executor(), ai_tick(ai),
                 asio::bind_cancellation_slot(ai->task_stops[0].slot(), asio::detached));
  asio::co_spawn(app.runtime().executor(), ai_background_task(app, ai),
                 asio::bind_cancellation_slot(ai->task_stops[1].slot(), asio::detached));
}

// Signals are not thread-safe, so they are emitted on the executor the tasks run on. The wait
// keeps the captured locals alive and ends once the signals are out, which may be before the tasks
// have finished. The executor must be running, and its only thread must not be the caller's.
void stop_ai_tasks(App& app, Ai& ai) {
  std::promise<void> told;
  asio::post(app.runtime().executor(), [&] {
    for (asio::cancellation_signal& stop : ai.task_stops) stop.emit(asio::cancellation_type::all);
    told.set_value();
  });
  told.get_future().wait();
}

}  // namespace envelark::app

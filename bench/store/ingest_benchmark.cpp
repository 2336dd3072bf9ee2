// Ingest throughput of the mail store: a generated corpus of 20,000 realistic messages stored
// in sync-sized batches into a fresh mail.db, with the full-text index; then the file's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "corpus.h"
#include "mail-store/ingest.h"
#include "mail-store/schema.h"

namespace {

using namespace envelark;

// Each benchmark run opens a new mail.db, generates the corpus and hands it to the store in
// consecutive slices of the batch size passed as the benchmark's argument. The framework's timer
// is paused around preparation and clean-up, while a second clock sums the storing loop alone, and
// the printed rate comes from that sum. The file is measured while its connections are still open,
// and they are closed before the next pass or the scratch directory's destructor removes the
// files.
constexpr std::size_t kMessages = 20'000;
constexpr const char* kOwnAddress = "me@home.example";

// The process id in the name keeps two runs at the same time apart. The constructor clears the
// directory first, because an earlier process with the same id may have left one behind.
struct Scratch {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("envelark-bench-" + std::to_string(::getpid()));
  Scratch() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

// A file that can't be read counts as 0 bytes, so a missing "-wal" adds nothing to the sum.
std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

void BM_StoreIngest(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  Scratch scratch;
  double seconds = 0;
  std::uintmax_t db_bytes = 0, text_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto file = scratch.dir / "mail.db";
    // The log and shared-memory files have to go together with the database: SQLite looks for them
    // by name beside a new mail.db.
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    store::StoreConnections store = store::open_store(file);
    // The folder ids must match shape.folder_ids below, and the address must match kOwnAddress.
    store.writer.execute_batch(
        "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
        "VALUES (1, 'Home', 'me@home.example', 'imap', 'home', 245, 0.14);"
        "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
        "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Archive', 'archive', 'Archive'),"
        "(3, 1, 'Sent', 'sent', 'Sent'), (4, 1, 'Receipts', 'custom', 'Receipts')");
    bench::CorpusShape shape;
    shape.messages = kMessages;
    shape.folder_ids = {1, 2, 3, 4};
    auto corpus = bench::make_corpus(shape, kOwnAddress);
    // Reset on each pass, so that it holds the size of one corpus and not a sum over the
    // iterations.
    text_bytes = 0;
    for (const auto& m : corpus)
      text_bytes +=
          m.text.value_or("").size() + m.sanitised_html.value_or("").size() + m.subject.size();
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    std::span<const store::NewMessage> all(corpus);
    // The last slice may be shorter. With 20,000 messages a batch of 100 makes 200 calls and a
    // batch of 500 makes 40.
    for (std::size_t at = 0; at < all.size(); at += batch)
      store::store_message(store.writer, all.subspan(at, std::min(batch, all.size() - at)));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    // Moves the log's pages into mail.db and empties the log, so that a page isn't counted in both
    // files. What the checkpoint couldn't move is still counted through the "-wal" size.
    store.writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    db_bytes = size_of(file) + size_of(file.string() + "-wal");
    store::close_connection(store.reader);
    store::close_connection(store.writer);
    state.ResumeTiming();
  }
  // Both sides cover all iterations: one pass that stores 20,000 messages in 4 s gives 5,000
  // messages/s.
  double rate = static_cast<double>(kMessages * state.iterations()) / seconds;
  state.counters["messages_per_s"] = rate;
  state.counters["mail_db_MiB"] = static_cast<double>(db_bytes) / (1024.0 * 1024.0);
  state.counters["corpus_text_MiB"] = static_cast<double>(text_bytes) / (1024.0 * 1024.0);
  std::printf(
      "store ingest, batches of %zu: %zu messages at %.0f messages/s; mail.db %.1f MiB "
      "after (corpus bodies %.1f MiB)\n",
      batch, kMessages, rate, static_cast<double>(db_bytes) / (1024.0 * 1024.0),
      static_cast<double>(text_bytes) / (1024.0 * 1024.0));
}

BENCHMARK(BM_StoreIngest)
    ->Arg(100)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

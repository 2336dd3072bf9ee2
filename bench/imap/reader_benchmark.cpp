// Benchmark: the IMAP response reader against hostile and large answers, fed in 64 KiB reads as
// the client gets them. Reports bytes per second (which stays flat as an answer grows when the
// work is linear) and the peak heap held while reading, as a multiple of the answer's size.
// It measures and prints; it never fails on a time.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "provider-imap/fetch.h"
#include "provider-imap/response.h"

namespace {

// Every allocation of this program is counted, so the peak is what reading really held.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_allocated(std::size_t bytes) {
  const std::size_t now = g_live.fetch_add(bytes) + bytes;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocated(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using envelark::imap::ReaderLimits;
using envelark::imap::ResponseReader;

constexpr std::size_t kRead = 64 * 1024;

// Feeds `head`, then `size` bytes of `unit` repeated, then `tail`, in reads of 64 KiB, taking
// out every response; the answer's body is moved into a fetched message as the client does.
void read_answer(benchmark::State& state, const std::string& head, std::size_t size,
                 const std::string& unit, const std::string& tail, ReaderLimits limits) {
  std::string chunk;
  while (chunk.size() < kRead) chunk += unit;
  chunk.resize(kRead - kRead % unit.size());
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak = before;
    ResponseReader reader(limits);
    std::size_t kept = 0;
    const auto take = [&] {
      while (auto response = reader.next()) {
        if (response->is("FETCH") && !response->data.empty()) {
          auto message = envelark::imap::read_fetched_message(std::move(response->data.front()));
          kept += message.body_prefix.size();
          benchmark::DoNotOptimize(message);
        }
      }
    };
    reader.feed(head);
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
      reader.feed(std::string_view(chunk).substr(0, std::min(chunk.size(), size - sent)));
      take();
    }
    reader.feed(tail);
    take();
    benchmark::DoNotOptimize(kept);
    state.counters["peak_per_answer_byte"] =
        static_cast<double>(g_peak.load() - before) / static_cast<double>(size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A literal as large as an answer may be: the peak stays near one copy of it.
void LargeLiteral(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  ReaderLimits limits;
  limits.max_response_bytes = size + 4096;
  read_answer(state, "* 1 FETCH (UID 5 BODY[] {" + std::to_string(size) + "}\r\n", size,
              "0123456789abcdef", ")\r\n", limits);
}
BENCHMARK(LargeLiteral)->Arg(1)->Arg(16)->Arg(100)->Unit(benchmark::kMillisecond);

// An atom list that never ends, and a line that never ends: each byte is looked at once, and
// nothing past the command's limit is kept.
void EndlessList(benchmark::State& state) {
  read_answer(state, "* LIST (", static_cast<std::size_t>(state.range(0)) << 20, "\\Marked ",
              ")\r\n", {});
}
BENCHMARK(EndlessList)->Arg(4)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

void EndlessLine(benchmark::State& state) {
  read_answer(state, "* 1 FETCH (UID 5 X ", static_cast<std::size_t>(state.range(0)) << 20, "a",
              ")\r\n", {});
}
BENCHMARK(EndlessLine)->Arg(4)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// How the end of a first sync grows with the mailbox: a generated corpus stored as a first sync
// stores it (batches of 200, each assessed provisionally), then the one step after the walk that
// settles every provisional verdict. For each size it prints the walk's time, the settling's
// time and the peak memory of each beside what was resident before it; then the fitted exponent
// k of each (cost ∝ messages^k). The corpus has one correspondent for every ten messages, so
// that the sender history grows with the mailbox as a real one does. It never fails on a time.
//
// Usage: store_settle_benchmark [sizes...]   (default 10000 30000 100000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/measure.h"
#include "corpus.h"
#include "mail-store/fetched.h"
#include "mail-store/lookups.h"
#include "mail-store/safety.h"
#include "mail-store/schema.h"

namespace {

using namespace envelark;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 200;
constexpr const char* kOwnAddress = "me@home.example";

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

struct Sized {
  std::size_t messages = 0;
  double walk_seconds = 0;
  double settle_seconds = 0;
  double settle_cpu_seconds = 0;
  long walk_peak_kib = 0;    // above what was resident before the walk
  long settle_peak_kib = 0;  // above what was resident before the settling
};

Sized run(std::size_t messages, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  store::StoreConnections store = store::open_store(dir / "mail.db");
  store.writer.execute_batch(
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) "
      "VALUES (1, 'Home', 'me@home.example', 'imap', 'home', 245, 0.14);"
      "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
      "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Archive', 'archive', 'Archive')");
  std::mutex lock;
  const store::StoreWriter writer = [&](const std::function<void(store::Connection&)>& work) {
    std::scoped_lock held(lock);
    work(store.writer);
  };
  auto assessor = std::make_shared<store::BatchAssessor>();

  bench::CorpusShape shape;
  shape.messages = messages;
  shape.folder_ids = {1, 2};
  // A larger mailbox has more people in it: the sender history grows with it too.
  shape.correspondents = std::max<std::size_t>(600, messages / 10);
  std::vector<store::NewMessage> corpus = bench::make_corpus(shape, kOwnAddress);

  Sized sized{messages};
  bench::reset_peak_rss();
  long before = bench::peak_rss_kib();
  const auto walk = Clock::now();
  for (std::size_t at = 0; at < corpus.size(); at += kBatch) {
    store::PreparedBatch batch{1, {}, {}};
    for (std::size_t i = at; i < std::min(at + kBatch, corpus.size()); ++i) {
      store::IncomingMessage incoming{std::move(corpus[i]), {}, {}, {}, {}, {}};
      batch.facts.push_back(store::facts_of_incoming(incoming, {}));
      batch.messages.push_back(std::move(incoming.message));
    }
    store::write_prepared(std::move(batch), writer, assessor);
  }
  sized.walk_seconds = seconds_since(walk);
  sized.walk_peak_kib = bench::peak_rss_kib() - before;
  corpus = {};

  writer([](store::Connection& held) { store::set_sync_state(held, 1, "{}"); });
  bench::reset_peak_rss();
  before = bench::peak_rss_kib();
  const double cpu = bench::own_cpu_seconds();
  const auto settle = Clock::now();
  // The first batch after the walk settles the walk's verdicts, as the change sync's does.
  store::write_prepared(store::PreparedBatch{1, {}, {}}, writer, assessor);
  sized.settle_seconds = seconds_since(settle);
  sized.settle_cpu_seconds = bench::own_cpu_seconds() - cpu;
  sized.settle_peak_kib = bench::peak_rss_kib() - before;
  bool left = false;
  writer([&](store::Connection& held) { left = store::has_provisional_rows(held, 1); });
  if (left) std::printf("  (provisional rows were left after settling)\n");
  return sized;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10'000, 30'000, 100'000};
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("envelark-settle-bench-" + std::to_string(::getpid()));
  std::vector<std::pair<double, double>> walks, settles, wholes;
  std::printf("%9s %9s %9s %8s %10s %12s %12s\n", "messages", "walk s", "settle s", "settle %",
              "settle CPU", "walk peak MB", "settle pk MB");
  for (const std::size_t size : sizes) {
    const Sized s = run(size, dir);
    std::printf("%9zu %9.2f %9.2f %7.1f%% %10.2f %12.1f %12.1f\n", s.messages, s.walk_seconds,
                s.settle_seconds, 100.0 * s.settle_seconds / s.walk_seconds, s.settle_cpu_seconds,
                static_cast<double>(s.walk_peak_kib) / 1024.0,
                static_cast<double>(s.settle_peak_kib) / 1024.0);
    std::fflush(stdout);
    const auto n = static_cast<double>(s.messages);
    walks.emplace_back(n, s.walk_seconds);
    settles.emplace_back(n, s.settle_seconds);
    wholes.emplace_back(n, s.walk_seconds + s.settle_seconds);
  }
  std::filesystem::remove_all(dir);
  std::printf("growth exponent k (time ∝ messages^k): walk %.2f, settling %.2f, whole %.2f\n",
              bench::growth_exponent(walks), bench::growth_exponent(settles),
              bench::growth_exponent(wholes));
  return 0;
}

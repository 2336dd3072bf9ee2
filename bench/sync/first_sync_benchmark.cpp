// Benchmark: the whole first sync of an IMAP account (listing, fetching, conversion, cleaning,
// safety facts and scores, the store and its full-text index) from a local Dovecot holding a
// generated mailbox of realistic sizes, beside mbsync fetching the same mailbox into a Maildir
// over the same TLS. The contenders run interleaved, a few rounds in an order that turns each
// round, each into a fresh destination once the machine has written out what was written before
// it; it prints each round's times and ratios, then the medians and ranges, the engine's rate
// over the first and the last quarter of the mailbox, its peak resident memory, and a re-sync
// with nothing new on both sides. It never fails on a time.
//
// With --program and --driver the whole program's first sync of the same mailbox as a user gets
// it (whole_program.py beside this file: the real window, the account added through the page's
// bridge) takes part in the rounds too, with the CPU and peak memory of all its processes; run
// it under Xvfb with a keyring of its own (the CMake target sync_whole_program_benchmark does).
//
// With --growth the engine's first sync runs instead at 10,000, 30,000 and 100,000 messages (each
// times the factor given), and it prints for each size the time to the first sync's end, the
// tail after the last message stored, the peak memory, the time a message took over the first
// and over the last tenth of the walk, and the fitted exponents.
//
// With --folders N the engine's first sync runs instead on an account whose messages lie in N
// folders (the inbox and N - 1 others, the same number in each), interleaved with one folder
// holding the same messages (or --against COUNT of them), and it prints each one's CPU time (user
// and system, of the whole process) and wall time per message and the ratios between them: what
// an account pays for each folder beyond its messages.
//
// Usage: sync_first_sync_benchmark [messages] [--rounds N] [--fetch-only]
//                                  [--program FILE --driver FILE] [--growth [FACTOR]]
//                                  [--folders N [--against COUNT]]
//   --rounds      rounds of the interleaved comparison (3).
//   --fetch-only  also times listing, fetching and conversion alone (no store), as a baseline
//                 for the rest of the path.
//   --program     the envelark program; --driver: WebKitWebDriver.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app-connect/account_connect.h"
#include "common/measure.h"
#include "mail-store/json_columns.h"
#include "mail-store/schema.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "mail-sync/host.h"
#include "mailbox.h"
#include "peers.h"
#include "platform/memory_credentials.h"
#include "provider-imap/session.h"
#include "provider-imap/test_support.h"

namespace {

using namespace envelark;
using bench::own_cpu_seconds;
using bench::peak_rss_kib;
using bench::reset_peak_rss;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kAccount = 1;
constexpr std::size_t kBatch = 200;  // the first sync's batch, one "mail-changed" each
constexpr std::size_t kPrefix = 393'216;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct Measured {
  int status = -1;
  double seconds = 0;
  long peak_rss_kib = 0;
};

// Runs a program to its end with its output thrown away, timing it and reading its peak memory.
Measured run_measured(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Measured measured;
  measured.seconds = seconds_between(start, Clock::now());
  measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  measured.peak_rss_kib = usage.ru_maxrss;
  return measured;
}

struct CorpusStats {
  std::size_t messages = 0;
  std::uint64_t bytes = 0;
  std::size_t median = 0;
  std::size_t over_prefix = 0;
  std::size_t attached = 0;
};

// The mailbox's folder `index` of those a mailbox is spread over: the inbox first.
std::string folder_name(int index) {
  if (index == 0) return "INBOX";
  char name[32];
  std::snprintf(name, sizeof name, "Folder %04d", index);
  return name;
}

// Generates and delivers the mailbox a few hundred messages at a time, so that the benchmark's
// own memory stays small; spread over `folders` folders, the oldest messages in the first.
CorpusStats fill_mailbox(const peers::Dovecot& dovecot, int count, int folders = 1) {
  bench::MailboxGenerator generator(20261215);
  std::vector<std::size_t> sizes;
  CorpusStats stats;
  std::vector<std::string> chunk;
  const int per_folder = std::max(1, (count + folders - 1) / folders);
  for (int n = 1; n <= count; ++n) {
    chunk.push_back(generator.next(n));
    const std::string& m = chunk.back();
    sizes.push_back(m.size());
    stats.bytes += m.size();
    if (m.size() > kPrefix) ++stats.over_prefix;
    if (m.find("multipart/mixed") != std::string::npos) ++stats.attached;
    const int folder = (n - 1) / per_folder;
    if (chunk.size() == 500 || n == count || n % per_folder == 0) {
      dovecot.deliver("alice", folder_name(folder), chunk);
      chunk.clear();
    }
  }
  stats.messages = sizes.size();
  std::ranges::sort(sizes);
  if (!sizes.empty()) stats.median = sizes[sizes.size() / 2];
  return stats;
}

struct WholeProgram {
  double stored_seconds = -1;  // from the account added to every message stored
  double done_seconds = -1;    // to the first sync's end
  long long stored = 0;
  double cpu_seconds = 0;
  long peak_pss_kib = 0;
  long peak_rss_kib = 0;
  long idle_pss_kib = 0;  // all its processes before the account was added
};

// The whole program's first sync of the server's mailbox, through whole_program.py.
// Writes out what the machine still holds to be written (the generated mailbox, the last
// contender's copy of it), so that no contender's run pays for the one before it.
void settle_disk() { ::sync(); }

std::optional<WholeProgram> run_whole_program(const std::string& program, const std::string& driver,
                                              const peers::Dovecot& dovecot, std::int64_t count) {
  settle_disk();
  // Adding an account signs in to its sending server too.
  const peers::SmtpSink smtp;
  const std::string command =
      "/usr/bin/python3 '" ENVELARK_BENCH_DIR "/whole_program.py' --program '" + program +
      "' --driver '" + driver + "' --imaps '" + dovecot.imaps_address() + "' --smtp '" +
      smtp.address() + "' --ca '" + dovecot.ca_file() + "' --ca '" + smtp.ca_file() +
      "' --messages " + std::to_string(count);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  WholeProgram run;
  // Its own line among whatever else the program's processes write there.
  int read = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    if (read != 7)
      read = std::sscanf(line, "whole-program %lf %lf %lld %lf %ld %ld %ld", &run.stored_seconds,
                         &run.done_seconds, &run.stored, &run.cpu_seconds, &run.peak_pss_kib,
                         &run.peak_rss_kib, &run.idle_pss_kib);
  }
  if (::pclose(out) != 0 || read != 7) return std::nullopt;
  return run;
}

// One account syncing through the engine as the application runs it: its own store file, the
// account task on a runtime of two threads, the password in a credential store in memory.
class EngineRun {
 public:
  EngineRun(const std::filesystem::path& store_file, const std::string& imap_address) {
    host_ = std::make_shared<sync::SyncHost>();
    host_->writer =
        std::make_shared<sync::StoreWriter>(std::move(store::open_store(store_file).writer));
    store::cut_log_when_quiet(*host_->writer);
    host_->sync_log = store_file.parent_path() / "sync.log";
    host_->connect_account = app::account_connection;
    const std::string servers =
        store::write_servers_json({imap_address, "smtp://127.0.0.1:1", "alice"});
    {
      auto writer = host_->writer->lock();
      writer
          ->prepare(
              "INSERT OR IGNORE INTO accounts (id, label, address, service, glyph, hue, chroma, "
              "servers) VALUES (?1, 'Bench', 'alice@example.org', 'imap', 'b', 245, 0.14, ?2)")
          .bind(1, kAccount)
          .bind(2, servers)
          .run();
    }
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    if (!sync::save_password(*credentials, kAccount, "secret")) std::abort();
    host_->credentials = credentials;
    sync::SyncHost* raw = host_.get();
    host_->emit = [this, raw](std::string_view event, std::string_view) {
      if (event == "mail-changed") {
        std::lock_guard lock(mutex_);
        batches_.push_back(Clock::now());
        return;
      }
      if (event != "sync-status") return;
      std::optional<sync::SyncStatus> status;
      {
        auto statuses = raw->sync_statuses.lock();
        if (auto found = statuses->find(kAccount); found != statuses->end()) status = found->second;
      }
      if (!status) return;
      std::lock_guard lock(mutex_);
      if (status->kind == sync::SyncStatus::Kind::Offline) {
        std::fprintf(stderr, "offline: %s\n", status->reason.detail().c_str());
        failed_ = true;
      }
      if (status->kind == sync::SyncStatus::Kind::UpToDate) up_to_date_ = true;
      if (up_to_date_ || failed_) done_.notify_all();
    };
  }

  // Starts the account's task, waits for its first UpToDate (or a failure) and stops it.
  // Returns the seconds it took, or a negative number on failure.
  double sync_once() {
    {
      std::lock_guard lock(mutex_);
      batches_.clear();
      up_to_date_ = failed_ = false;
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    start_ = Clock::now();
    sync::start_account_sync(host_, io.get_executor(), kAccount);
    double seconds = -1;
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return up_to_date_ || failed_; });
      if (up_to_date_) {
        end_ = Clock::now();
        seconds = seconds_between(start_, end_);
      }
    }
    asio::post(io, [this] { sync::stop_account_sync(*host_, kAccount); });
    work.reset();
    for (auto& thread : threads) thread.join();
    return seconds;
  }

  // Messages per second between the first and the last batch of a stretch of `messages`.
  double rate_over(std::size_t from_message, std::size_t messages) {
    std::lock_guard lock(mutex_);
    const std::size_t first = from_message / kBatch;
    const std::size_t last = (from_message + messages) / kBatch;
    if (last == 0 || last > batches_.size()) return 0;
    const Clock::time_point begin = first == 0 ? start_ : batches_[first - 1];
    return static_cast<double>(messages) / seconds_between(begin, batches_[last - 1]);
  }

  // From the walk's last batch of a mailbox of `messages` to the end: the change sync and the
  // scoring again of the rows that the first sync scored provisionally (which announces its
  // verdicts with a change of its own, so the last announcement is not the walk's).
  double finish_seconds(std::size_t messages) {
    std::lock_guard lock(mutex_);
    const std::size_t walk = (messages + kBatch - 1) / kBatch;
    if (walk == 0 || batches_.empty()) return 0;
    return seconds_between(batches_[std::min(walk, batches_.size()) - 1], end_);
  }

  std::size_t announcements() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }

  std::int64_t stored_messages() {
    auto writer = host_->writer->lock();
    auto count = writer->prepare("SELECT count(*) FROM messages");
    count.step();
    return count.column_int(0);
  }

 private:
  std::shared_ptr<sync::SyncHost> host_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Clock::time_point> batches_;
  Clock::time_point start_;
  Clock::time_point end_;
  bool up_to_date_ = false;
  bool failed_ = false;
};

// Listing and fetching (with conversion into records) alone, as the engine's first sync walks.
double fetch_only(const peers::Dovecot& dovecot, std::size_t& converted) {
  asio::io_context io;
  auto provider =
      imap::new_imap_provider_password(dovecot.imaps_address(), "smtps://localhost", "alice");
  const auto start = Clock::now();
  auto session = imap::run_until_done(io, imap::open_imap_session(provider, "secret"));
  if (!session) return -1;
  std::optional<std::string> after;
  while (true) {
    auto refs = imap::run_until_done(io, (*session)->list_message_refs(after, kBatch));
    if (!refs) return -1;
    if (refs->empty()) break;
    auto fetched = imap::run_until_done(io, (*session)->fetch_messages(*refs));
    if (!fetched) return -1;
    converted += fetched->size();
    after = refs->back();
  }
  return seconds_between(start, Clock::now());
}

}  // namespace

namespace {

// A median and the range around it.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::ranges::sort(values);
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::string shown(const Spread& s) {
  char text[96];
  std::snprintf(text, sizeof text, "%.2f s (%.2f–%.2f)", s.median, s.low, s.high);
  return text;
}

// mbsync pulling the server's INBOX into a Maildir of its own under `dir`, over the server's TLS.
class Mbsync {
 public:
  Mbsync(const peers::Dovecot& dovecot, std::string dir) : dir_(std::move(dir)) {
    config_ = dir_ + "/mbsyncrc";
    std::filesystem::create_directories(dir_);
    // No fsync per message on either side: the store writes in WAL mode without a sync per batch.
    std::ofstream(config_) << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort "
                           << dovecot.tls_port()
                           << "\nUser alice\nPass secret\nSSLType IMAPS\nCertificateFile "
                           << dovecot.ca_file()
                           << "\nAuthMechs LOGIN\n\n"
                              "IMAPStore remote\nAccount bench\n\n"
                              "MaildirStore local\nPath "
                           << dir_ << "/mail/\nInbox " << dir_
                           << "/mail/INBOX\n\n"
                              "Channel inbox\nFar :remote:INBOX\nNear :local:INBOX\nCreate Near\n"
                              "Sync Pull\nSyncState *\n";
  }

  // A first sync into an empty Maildir; the messages it holds after, or -1 when it failed.
  std::int64_t first_sync(Measured& measured) {
    std::filesystem::remove_all(dir_ + "/mail");
    std::filesystem::create_directories(dir_ + "/mail");
    settle_disk();
    return sync(measured);
  }
  std::int64_t sync(Measured& measured) {
    measured = run_measured({"mbsync", "-c", config_, "-q", "inbox"});
    if (measured.status != 0) return -1;
    std::int64_t copied = 0;
    for (const char* sub : {"/mail/INBOX/cur", "/mail/INBOX/new"}) {
      const std::string dir = dir_ + sub;
      if (!std::filesystem::exists(dir)) continue;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++copied;
    }
    return copied;
  }

 private:
  std::string dir_;
  std::string config_;
};

struct EngineMeasured {
  double seconds = -1;
  double tail_seconds = 0;  // after the last batch stored
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
  std::int64_t stored = 0;
  double first_rate = 0;  // over the first and the last quarter
  double last_rate = 0;
  double first_tenth_rate = 0;  // over the first and the last tenth
  double last_tenth_rate = 0;
  std::size_t announcements = 0;  // "mail-changed" to the page
};

// The engine's first sync into a fresh store file; the run is kept for a re-sync after.
EngineMeasured engine_first_sync(const peers::Dovecot& dovecot, const std::string& dir,
                                 std::int64_t count, std::unique_ptr<EngineRun>& run) {
  run.reset();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  settle_disk();
  run = std::make_unique<EngineRun>(dir + "/store.db", dovecot.imaps_address());
  EngineMeasured m;
  reset_peak_rss();
  const double cpu_before = own_cpu_seconds();
  m.seconds = run->sync_once();
  m.cpu_seconds = own_cpu_seconds() - cpu_before;
  m.peak_rss_kib = peak_rss_kib();
  if (m.seconds < 0) return m;
  m.tail_seconds = run->finish_seconds(static_cast<std::size_t>(count));
  m.stored = run->stored_messages();
  m.announcements = run->announcements();
  const std::size_t quarter = static_cast<std::size_t>(count) / 4 / kBatch * kBatch;
  m.first_rate = run->rate_over(0, quarter);
  m.last_rate = run->rate_over(static_cast<std::size_t>(count) - quarter - kBatch, quarter);
  const std::size_t tenth = static_cast<std::size_t>(count) / 10 / kBatch * kBatch;
  m.first_tenth_rate = run->rate_over(0, tenth);
  m.last_tenth_rate = run->rate_over(static_cast<std::size_t>(count) - tenth - kBatch, tenth);
  return m;
}

// A fresh server holding `count` generated messages, each read once by the server itself, so
// that no client pays for the server's first look at the mailbox.
std::unique_ptr<peers::Dovecot> server_with_mailbox(int count, bool describe, int folders = 1) {
  auto dovecot = std::make_unique<peers::Dovecot>();
  const CorpusStats corpus = fill_mailbox(*dovecot, count, folders);
  if (describe) {
    std::printf(
        "mailbox: %zu messages, %.0f MB; median %.1f KB, mean %.1f KB; %.1f %% above the %zu KiB "
        "prefix, %.1f %% with attachments\n",
        corpus.messages, static_cast<double>(corpus.bytes) / 1e6,
        static_cast<double>(corpus.median) / 1e3,
        static_cast<double>(corpus.bytes) / static_cast<double>(corpus.messages) / 1e3,
        100.0 * static_cast<double>(corpus.over_prefix) / static_cast<double>(corpus.messages),
        kPrefix / 1024,
        100.0 * static_cast<double>(corpus.attached) / static_cast<double>(corpus.messages));
    std::fflush(stdout);
  }
  if (dovecot->doveadm(
          {"fetch", "-u", "alice", "uid text", "mailbox", folders == 1 ? "INBOX" : "*"}) != 0) {
    std::fprintf(stderr, "doveadm couldn't read the mailbox\n");
    return nullptr;
  }
  return dovecot;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  file >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

// The engine's first sync at three sizes, each on a server of its own.
int growth_run(double factor) {
  std::printf("load average before: %s\n", load_average().c_str());
  std::vector<std::pair<double, double>> wholes, tails;
  std::printf("%9s %10s %9s %7s %9s %12s %15s %14s %7s\n", "messages", "first sync", "tail s",
              "tail %", "CPU s", "peak RSS MB", "ms/msg 1st 10th", "ms/msg last 10th", "last/1st");
  for (const double base : {10'000.0, 30'000.0, 100'000.0}) {
    const int count = std::max(1, static_cast<int>(base * factor));
    const auto dovecot = server_with_mailbox(count, false);
    if (!dovecot) return 1;
    ::setenv("SSL_CERT_FILE", dovecot->ca_file().c_str(), 1);
    peers::TempDir work("envelark-sync-growth");
    std::unique_ptr<EngineRun> run;
    const EngineMeasured m = engine_first_sync(*dovecot, work.path() + "/engine", count, run);
    run.reset();
    if (m.seconds < 0) {
      std::printf("envelark first sync failed at %d messages\n", count);
      return 1;
    }
    // The cost of a message as the walk goes on: at its start and at its end.
    const double first_ms = m.first_tenth_rate > 0 ? 1e3 / m.first_tenth_rate : 0;
    const double last_ms = m.last_tenth_rate > 0 ? 1e3 / m.last_tenth_rate : 0;
    std::printf("%9lld %9.2fs %9.2f %6.1f%% %9.1f %12.1f %15.3f %16.3f %7.2f\n",
                static_cast<long long>(m.stored), m.seconds, m.tail_seconds,
                100.0 * m.tail_seconds / (m.seconds - m.tail_seconds), m.cpu_seconds,
                static_cast<double>(m.peak_rss_kib) / 1024, first_ms, last_ms,
                first_ms > 0 ? last_ms / first_ms : 0);
    std::fflush(stdout);
    wholes.emplace_back(static_cast<double>(m.stored), m.seconds);
    tails.emplace_back(static_cast<double>(m.stored), m.tail_seconds);
  }
  std::printf("growth exponent k (time ∝ messages^k): first sync %.2f, tail %.2f\n",
              bench::growth_exponent(wholes), bench::growth_exponent(tails));
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}

// The engine's first sync of `count` messages spread over `folders` folders against one folder
// of `against` messages, interleaved over the rounds, each on a server of its own; with a program
// and a driver, the whole program's first sync of each takes part in the rounds too.
int folders_run(int count, int folders, int against, int rounds, const std::string& program,
                const std::string& driver) {
  std::printf("load average before: %s\n", load_average().c_str());
  const auto spread = server_with_mailbox(count, false, folders);
  const auto single = server_with_mailbox(against, false, 1);
  if (!spread || !single) return 1;
  peers::TempDir work("envelark-sync-folders");
  struct Side {
    const peers::Dovecot* server;
    std::string label;
    int expected;
    std::vector<double> cpu_per_message, wall_per_message;  // in ms
    std::vector<double> program_cpu_per_message, program_wall_per_message;
  };
  std::vector<Side> sides = {
      {spread.get(), std::to_string(folders) + " folders", count, {}, {}, {}, {}},
      {single.get(), "1 folder", against, {}, {}, {}, {}},
  };
  const bool with_program = !program.empty() && !driver.empty();
  std::printf("%6s %12s %9s %9s %8s %8s %11s %11s %10s\n", "round", "account", "messages",
              "announced", "CPU s", "wall s", "CPU ms/msg", "wall ms/msg", "peak RSS MB");
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      Side& side = sides[(turn + static_cast<std::size_t>(round)) % sides.size()];
      ::setenv("SSL_CERT_FILE", side.server->ca_file().c_str(), 1);
      std::unique_ptr<EngineRun> run;
      const EngineMeasured m =
          engine_first_sync(*side.server, work.path() + "/engine", side.expected, run);
      run.reset();
      if (m.seconds < 0 || m.stored != side.expected) {
        std::printf("envelark first sync of %s failed (%lld stored of %d)\n", side.label.c_str(),
                    static_cast<long long>(m.stored), side.expected);
        return 1;
      }
      const double stored = static_cast<double>(m.stored);
      side.cpu_per_message.push_back(1e3 * m.cpu_seconds / stored);
      side.wall_per_message.push_back(1e3 * m.seconds / stored);
      std::printf("%6d %12s %9lld %9zu %8.2f %8.2f %11.3f %11.3f %10.1f\n", round + 1,
                  side.label.c_str(), static_cast<long long>(m.stored), m.announcements,
                  m.cpu_seconds, m.seconds, side.cpu_per_message.back(),
                  side.wall_per_message.back(), static_cast<double>(m.peak_rss_kib) / 1024);
      std::fflush(stdout);
      if (!with_program) continue;
      const auto whole = run_whole_program(program, driver, *side.server, side.expected);
      if (!whole || whole->stored != side.expected) {
        std::printf("the whole program's first sync of %s failed\n", side.label.c_str());
        return 1;
      }
      const double whole_stored = static_cast<double>(whole->stored);
      side.program_cpu_per_message.push_back(1e3 * whole->cpu_seconds / whole_stored);
      side.program_wall_per_message.push_back(1e3 * whole->done_seconds / whole_stored);
      std::printf("%6d %12s %9lld %9s %8.2f %8.2f %11.3f %11.3f %10.1f  (whole program, PSS)\n",
                  round + 1, side.label.c_str(), static_cast<long long>(whole->stored), "",
                  whole->cpu_seconds, whole->done_seconds, side.program_cpu_per_message.back(),
                  side.program_wall_per_message.back(),
                  static_cast<double>(whole->peak_pss_kib) / 1024);
      std::fflush(stdout);
    }
  }
  const Spread cpu_many = spread_of(sides[0].cpu_per_message);
  const Spread cpu_one = spread_of(sides[1].cpu_per_message);
  const Spread wall_many = spread_of(sides[0].wall_per_message);
  const Spread wall_one = spread_of(sides[1].wall_per_message);
  std::printf(
      "per message, medians (ranges) in ms: %s CPU %.3f (%.3f–%.3f), wall %.3f "
      "(%.3f–%.3f); 1 folder CPU %.3f (%.3f–%.3f), wall %.3f (%.3f–%.3f)\n",
      sides[0].label.c_str(), cpu_many.median, cpu_many.low, cpu_many.high, wall_many.median,
      wall_many.low, wall_many.high, cpu_one.median, cpu_one.low, cpu_one.high, wall_one.median,
      wall_one.low, wall_one.high);
  std::printf("%s / 1 folder, per message: CPU %.2f ×, wall %.2f ×\n", sides[0].label.c_str(),
              cpu_many.median / cpu_one.median, wall_many.median / wall_one.median);
  if (with_program) {
    const double cpu_ratio = spread_of(sides[0].program_cpu_per_message).median /
                             spread_of(sides[1].program_cpu_per_message).median;
    const double wall_ratio = spread_of(sides[0].program_wall_per_message).median /
                              spread_of(sides[1].program_wall_per_message).median;
    std::printf("whole program, %s / 1 folder, per message: CPU %.2f ×, wall %.2f ×\n",
                sides[0].label.c_str(), cpu_ratio, wall_ratio);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20'000;
  int rounds = 3;
  bool with_fetch_only = false;
  std::optional<double> growth;
  int folders = 0;
  std::optional<int> against;
  std::string program;
  std::string driver;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--fetch-only") {
      with_fetch_only = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--growth") {
      growth = i + 1 < argc && argv[i + 1][0] != '-' ? std::stod(argv[++i]) : 1.0;
    } else if (arg == "--folders" && i + 1 < argc) {
      folders = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--against" && i + 1 < argc) {
      against = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--driver" && i + 1 < argc) {
      driver = argv[++i];
    } else {
      count = std::stoi(argv[i]);
    }
  }
  if (growth) return growth_run(*growth);
  if (folders > 0) {
    return folders_run(count, folders, against.value_or(count), rounds, program, driver);
  }

  std::printf("load average before: %s\n", load_average().c_str());
  const auto dovecot = server_with_mailbox(count, true);
  if (!dovecot) return 1;
  peers::TempDir work("envelark-sync-bench");
  Mbsync mbsync(*dovecot, work.path() + "/mbsync");
  // The engine over TLS as the program syncs, trusting the server's test authority.
  ::setenv("SSL_CERT_FILE", dovecot->ca_file().c_str(), 1);
  const bool with_program = !program.empty() && !driver.empty();
  const std::size_t contenders = with_program ? 3 : 2;

  std::vector<double> theirs_s, engine_s, program_s, engine_tail_s;
  std::unique_ptr<EngineRun> engine;
  EngineMeasured last_engine;
  std::int64_t copied = 0;
  for (int round = 0; round < rounds; ++round) {
    double theirs = -1, ours = -1, whole_s = -1;
    // Each round starts with another contender, so that none always runs on a machine the one
    // before it warmed or tired.
    for (std::size_t turn = 0; turn < contenders; ++turn) {
      switch ((turn + static_cast<std::size_t>(round)) % contenders) {
        case 0: {
          Measured measured;
          copied = mbsync.first_sync(measured);
          if (copied < 0) {
            std::printf("mbsync failed with status %d\n", measured.status);
            return 1;
          }
          theirs = measured.seconds;
          theirs_s.push_back(theirs);
          break;
        }
        case 1: {
          last_engine = engine_first_sync(*dovecot, work.path() + "/engine", count, engine);
          if (last_engine.seconds < 0) {
            std::printf("envelark first sync failed\n");
            return 1;
          }
          ours = last_engine.seconds;
          engine_s.push_back(ours);
          engine_tail_s.push_back(last_engine.tail_seconds);
          break;
        }
        default: {
          const auto whole = run_whole_program(program, driver, *dovecot, count);
          if (!whole) {
            std::printf("envelark first sync (whole program) failed\n");
            return 1;
          }
          whole_s = whole->done_seconds;
          program_s.push_back(whole_s);
          std::printf(
              "  whole program: %lld stored in %.2f s, first sync over in %.2f s; CPU %.1f s of "
              "all its processes; peak PSS %.1f MB, RSS %.1f MB (PSS %.1f MB before the account "
              "was added)\n",
              whole->stored, whole->stored_seconds, whole->done_seconds, whole->cpu_seconds,
              static_cast<double>(whole->peak_pss_kib) / 1024,
              static_cast<double>(whole->peak_rss_kib) / 1024,
              static_cast<double>(whole->idle_pss_kib) / 1024);
        }
      }
    }
    std::printf("round %d: mbsync %.2f s, engine %.2f s (mbsync / engine %.2f)", round + 1, theirs,
                ours, theirs / ours);
    if (with_program)
      std::printf(", whole program %.2f s (mbsync / program %.2f)", whole_s, theirs / whole_s);
    std::printf("\n");
    std::fflush(stdout);
  }

  const Spread theirs = spread_of(theirs_s), ours = spread_of(engine_s);
  std::printf("mbsync first sync over TLS: %lld messages, median %s, %.0f messages/s\n",
              static_cast<long long>(copied), shown(theirs).c_str(),
              static_cast<double>(copied) / theirs.median);
  std::printf(
      "envelark first sync (engine alone): %lld messages, median %s, %.0f messages/s; tail after "
      "the last batch median %s; last round CPU %.1f s, peak RSS %.1f MB\n",
      static_cast<long long>(last_engine.stored), shown(ours).c_str(),
      static_cast<double>(last_engine.stored) / ours.median,
      shown(spread_of(engine_tail_s)).c_str(), last_engine.cpu_seconds,
      static_cast<double>(last_engine.peak_rss_kib) / 1024);
  if (last_engine.first_rate > 0 && last_engine.last_rate > 0) {
    std::printf(
        "  last round: first quarter %.0f messages/s, last quarter %.0f messages/s; first tenth "
        "%.0f messages/s, last tenth %.0f messages/s\n",
        last_engine.first_rate, last_engine.last_rate, last_engine.first_tenth_rate,
        last_engine.last_tenth_rate);
  }
  std::printf("speed against mbsync (mbsync time / ours, of the medians): engine %.2f",
              theirs.median / ours.median);
  if (with_program) {
    const Spread whole = spread_of(program_s);
    std::printf(", whole program %.2f (whole program median %s)", theirs.median / whole.median,
                shown(whole).c_str());
  }
  std::printf("\n");
  std::fflush(stdout);

  Measured theirs_again;
  if (mbsync.sync(theirs_again) < 0) return 1;
  const double ours_again = engine->sync_once();
  std::printf("re-sync with nothing new: envelark %.3f s, mbsync %.3f s; ratio %.2f\n", ours_again,
              theirs_again.seconds, ours_again / theirs_again.seconds);
  std::printf("load average after: %s\n", load_average().c_str());

  if (with_fetch_only) {
    std::size_t converted = 0;
    const double fetch = fetch_only(*dovecot, converted);
    const double rate = static_cast<double>(converted) / fetch;
    std::printf(
        "listing + fetch + conversion alone: %zu messages in %.2f s, %.0f messages/s (%.2f × "
        "mbsync)\n",
        converted, fetch, rate, rate * theirs.median / static_cast<double>(copied));
  }
  return 0;
}

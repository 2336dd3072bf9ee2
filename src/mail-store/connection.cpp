// SQLite connections, strict statements and the per-connection statement cache.
#include "mail-store/connection.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace envelark::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kNoRowsCode = SQLITE_NOTFOUND;

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

FailureCode failure_code_of_sqlite(int result_code) {
  switch (result_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOTADB:
    case SQLITE_PERM: return FailureCode::Database;
    case SQLITE_CONSTRAINT: return FailureCode::Refused;
    default: return FailureCode::Other;
  }
}

bool DbError::no_rows() const noexcept { return code_ == kNoRowsCode; }

DbError no_rows_error() { return DbError(kNoRowsCode, "Query returned no rows"); }

void throw_error(sqlite3* db, int rc) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's message can belong to an earlier call when `rc` came from elsewhere.
  if (db && (code & 0xff) != (rc & 0xff)) {
    text = sqlite3_errstr(rc);
    code = rc;
  }
  throw DbError(code, text);
}

void StatementDeleter::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

// Least recently used first; a statement in use is out of the cache until it is dropped.
class StatementCache {
 public:
  StatementHandle take(const std::string& sql) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == sql) {
        StatementHandle handle = std::move(it->second);
        entries_.erase(it);
        return handle;
      }
    }
    return nullptr;
  }

  void give_back(std::string sql, StatementHandle handle) {
    sqlite3_reset(handle.get());
    sqlite3_clear_bindings(handle.get());
    entries_.emplace_back(std::move(sql), std::move(handle));
    while (entries_.size() > Connection::kStatementCacheSize) entries_.pop_front();
  }

  void clear() { entries_.clear(); }

 private:
  std::list<std::pair<std::string, StatementHandle>> entries_;
};

// ---- Statement ----

Statement::Statement(sqlite3* db, StatementHandle handle, StatementCache* cache, std::string key)
    : db_(db), handle_(std::move(handle)), cache_(cache), key_(std::move(key)) {}

Statement::~Statement() {
  if (handle_ && cache_) cache_->give_back(std::move(key_), std::move(handle_));
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(raw(), index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(raw(), index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  check_bind(
      sqlite3_bind_text64(raw(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::byte> value) {
  // A zero-length blob must still read back as a blob, not NULL.
  check_bind(value.empty()
                 ? sqlite3_bind_zeroblob(raw(), index, 0)
                 : sqlite3_bind_blob64(raw(), index, value.data(), value.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(raw(), index));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(raw());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_error(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(raw());
  sqlite3_clear_bindings(raw());
}

int Statement::column_count() const { return sqlite3_column_count(raw()); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(raw(), column) == SQLITE_NULL;
}

void Statement::check_type(int column, int expected, const char* name) const {
  int actual = sqlite3_column_type(raw(), column);
  if (actual != expected) {
    throw DbError(
        SQLITE_MISMATCH,
        fmt::format("Invalid column type {} at index {} ({}), expected {}",
                    storage_type_name(actual), column, sqlite3_column_name(raw(), column), name));
  }
}

std::int64_t Statement::column_int(int column) const {
  check_type(column, SQLITE_INTEGER, "INTEGER");
  return sqlite3_column_int64(raw(), column);
}

std::optional<std::int64_t> Statement::column_opt_int(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int(column);
}

double Statement::column_real(int column) const {
  if (sqlite3_column_type(raw(), column) == SQLITE_INTEGER)
    return static_cast<double>(sqlite3_column_int64(raw(), column));
  check_type(column, SQLITE_FLOAT, "REAL");
  return sqlite3_column_double(raw(), column);
}

std::string Statement::column_text(int column) const { return std::string(column_view(column)); }

std::string_view Statement::column_view(int column) const {
  check_type(column, SQLITE_TEXT, "TEXT");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw(), column));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(raw(), column))};
}

std::optional<std::string> Statement::column_opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::string_view> Statement::column_opt_view(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_view(column);
}

Bytes Statement::column_blob(int column) const {
  check_type(column, SQLITE_BLOB, "BLOB");
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(raw(), column));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw(), column));
  return data ? Bytes(data, data + size) : Bytes{};
}

std::optional<Bytes> Statement::column_opt_blob(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_blob(column);
}

// ---- Connection ----

// The checkpoints of one writer, run by a connection and a thread of their own. The writer's
// automatic checkpoints are off; after each commit it says how many pages its log holds, and
// from a thousand (SQLite's own point for a checkpoint) this thread is woken to copy them back.
// A passive checkpoint takes no lock the writer needs, so both go on side by side; the writer
// starts the log over by itself once everything in it is copied. Only when the log has grown
// far past that point (readers kept it from being copied, or the copies can't keep up) does
// the writer checkpoint inline, as it would have without this thread.
//
// A log that starts over keeps its file, which later writes overwrite. Cutting the file back
// then (SQLite's journal size limit) cost the commit that did it the freeing of all of it, up
// to 200 ms for the 250 MiB a first sync's log reaches, and the writes after it the file's
// growing again. So the file is cut by this thread, once the writer has been quiet for a moment
// after a run of writes: with the writer itself, taken through its owner's lock, as a cut takes
// the log's write lock, which the writer's deferred transactions can't wait for.
class BackgroundCheckpoint {
 public:
  static std::unique_ptr<BackgroundCheckpoint> start(sqlite3* writer) {
    const char* file = sqlite3_db_filename(writer, "main");
    if (!file || *file == '\0') return nullptr;
    sqlite3* own = nullptr;
    // A first read, so that the connection finds the log: until then a checkpoint does nothing.
    if (sqlite3_open_v2(file, &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_busy_timeout(own, kBusyTimeoutMs) != SQLITE_OK ||
        sqlite3_exec(own, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      sqlite3_close_v2(own);
      return nullptr;
    }
    auto checkpoint = std::unique_ptr<BackgroundCheckpoint>(new BackgroundCheckpoint(own));
    sqlite3_wal_autocheckpoint(writer, 0);
    sqlite3_wal_hook(writer, &BackgroundCheckpoint::committed, checkpoint.get());
    return checkpoint;
  }

  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

  // The writer's hook must be gone first: see Connection::close.
  ~BackgroundCheckpoint() {
    stop();
    sqlite3_close_v2(own_);
  }

  // Before the writer is used for anything else on its way to closing: a cut may be using it.
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void cut_log_with(TryWithWriter try_with_writer) {
    std::lock_guard guard(lock_);
    try_with_writer_ = std::move(try_with_writer);
  }

  static constexpr int kWakeAtPages = 1000;
  static constexpr int kInlineAtPages = 32 * kWakeAtPages;
  // How long the writer has to be quiet before its log file is cut back.
  static constexpr std::chrono::milliseconds kQuietBeforeCut{1000};
  // How long a cut waits for the readers still in the log, holding the writer meanwhile.
  static constexpr int kCutWaitMs = 100;
  // Cuts tried after one run of writes, when readers or the writer's owner kept them from it.
  static constexpr int kCutTries = 5;

 private:
  using Clock = std::chrono::steady_clock;

  // A log file left large by an earlier run is cut back too, after the first quiet moment.
  explicit BackgroundCheckpoint(sqlite3* own)
      : own_(own), last_commit_(Clock::now()), thread_([this] { run(); }) {}

  static int committed(void* self, sqlite3* writer, const char* schema, int pages) {
    auto* checkpoint = static_cast<BackgroundCheckpoint*>(self);
    {
      std::lock_guard guard(checkpoint->lock_);
      checkpoint->last_commit_ = Clock::now();
    }
    if (pages >= kInlineAtPages) {
      // Passive, as SQLite's own: it never waits for a reader, and what it can't copy now the
      // next commit tries again.
      sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kWakeAtPages) {
      {
        std::lock_guard guard(checkpoint->lock_);
        checkpoint->due_ = true;
      }
      checkpoint->wake_.notify_one();
    }
    return SQLITE_OK;
  }

  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      const auto woken = [this] { return due_ || stopping_; };
      if (cut_tries_ > 0) {
        wake_.wait_until(guard, last_commit_ + kQuietBeforeCut, woken);
      } else {
        wake_.wait(guard, woken);
      }
      if (stopping_) return;
      if (due_) {
        due_ = false;
        cut_tries_ = kCutTries;
        guard.unlock();
        // A busy answer means another checkpoint is running; the next wake tries again.
        sqlite3_wal_checkpoint_v2(own_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        guard.lock();
        continue;
      }
      if (Clock::now() < last_commit_ + kQuietBeforeCut) continue;  // written meanwhile
      const TryWithWriter try_with_writer = try_with_writer_;
      guard.unlock();
      const bool done = !log_file_is_large() || (try_with_writer && cut_log(try_with_writer));
      guard.lock();
      cut_tries_ = done || !try_with_writer ? 0 : cut_tries_ - 1;
      // Another try comes after another quiet moment.
      if (cut_tries_ > 0) last_commit_ = Clock::now();
    }
  }

  static bool cut_log(const TryWithWriter& try_with_writer) {
    int result = SQLITE_BUSY;
    const bool held = try_with_writer([&](Connection& writer) {
      sqlite3_busy_timeout(writer.raw(), kCutWaitMs);
      result = sqlite3_wal_checkpoint_v2(writer.raw(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                         nullptr);
      sqlite3_busy_timeout(writer.raw(), kBusyTimeoutMs);
    });
    return held && result == SQLITE_OK;
  }

  bool log_file_is_large() const {
    const char* file = sqlite3_db_filename(own_, "main");
    const char* log = file ? sqlite3_filename_wal(file) : nullptr;
    if (!log) return false;
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(log, missing);
    return !missing && size > static_cast<std::uintmax_t>(kKeptLogBytes);
  }

  sqlite3* own_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  Clock::time_point last_commit_;
  int cut_tries_ = kCutTries;
  TryWithWriter try_with_writer_;
  std::thread thread_;  // last: it starts with everything above in place
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      checkpoint_(std::move(other.checkpoint_)),
      kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    checkpoint_ = std::move(other.checkpoint_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

void Connection::checkpoint_in_background() {
  if (db_ && !checkpoint_) checkpoint_ = BackgroundCheckpoint::start(db_);
}

void Connection::cut_log_with(TryWithWriter try_with_writer) {
  if (checkpoint_) checkpoint_->cut_log_with(std::move(try_with_writer));
}

void cut_log_when_quiet(Locked<Connection>& writer) {
  writer.lock()->cut_log_with([&writer](const std::function<void(Connection&)>& work) {
    auto held = writer.try_lock();
    if (held) work(**held);
    return held.has_value();
  });
}

Connection::~Connection() { close(); }

Connection Connection::open(const std::filesystem::path& file, OpenMode mode) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |=
      mode == OpenMode::Writer ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw DbError(code, text);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

void Connection::execute_batch(std::string_view sql) {
  // Statement by statement, so that a batch of any length and its errors behave like one call.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) throw_error(db_, rc);
    tail = next;
    if (!raw) continue;  // only white space or comments
    StatementHandle handle(raw);
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw_error(db_, rc);
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) throw_error(db_, rc);
  return Statement(db_, StatementHandle(raw), nullptr, {});
}

Statement Connection::cached(std::string_view sql) {
  std::string key(sql);
  StatementHandle handle = cache_->take(key);
  if (!handle) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) throw_error(db_, rc);
    handle.reset(raw);
  }
  return Statement(db_, std::move(handle), cache_.get(), std::move(key));
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::close() noexcept {
  if (checkpoint_) checkpoint_->stop();
  if (cache_) cache_->clear();
  if (checkpoint_) {
    // Its connection closes first, so that the writer's own close, as the last one, copies
    // what is left of the log and removes it.
    sqlite3_wal_hook(db_, nullptr, nullptr);
    checkpoint_.reset();
  }
  if (db_) {
    // Statements still held elsewhere keep the handle alive until they are finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  kept_.clear();
}

// ---- transactions ----

namespace detail {

void begin(Connection& connection) { connection.execute_batch("BEGIN DEFERRED"); }

void commit(Connection& connection) {
  connection.execute_batch("COMMIT");
  // A COMMIT that did not take effect leaves the transaction open: undo it and say so, rather
  // than report work as saved that never reached the file.
  if (!connection.autocommit()) {
    connection.execute_batch("ROLLBACK");
    throw DbError(SQLITE_ERROR, "the transaction could not be committed");
  }
}

void rollback_quietly(Connection& connection) noexcept {
  if (connection.is_open() && !connection.autocommit()) {
    sqlite3_exec(connection.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace detail

}  // namespace envelark::store

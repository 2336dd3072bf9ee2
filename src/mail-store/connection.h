// A connection to the mail store's SQLite file, its prepared statements and transactions.
//
// Every store operation takes the connection first and runs synchronously on the caller's
// thread; the caller holds the connection exclusively for the whole operation. Nothing here
// locks or retries: database errors are thrown unchanged as DbError.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/locked.h"

struct sqlite3;
struct sqlite3_stmt;

namespace envelark::store {

// What a SQLite result code means for the user: Database for the store itself failing (busy,
// locked, full, corrupt, unreadable, out of memory), Refused for a write that breaks one of the
// store's rules (a constraint: a unique value taken, a row of another account), Other for the rest.
FailureCode failure_code_of_sqlite(int result_code);

// A database error as SQLite reported it. `code` is the extended result code; a single-row
// look-up that found nothing throws one whose `no_rows()` is true.
class DbError : public Error {
 public:
  DbError(int code, const std::string& text)
      : Error(text, failure_code_of_sqlite(code)), code_(code) {}
  int result_code() const noexcept { return code_; }
  bool no_rows() const noexcept;
  // The failure with SQLite's result code as its protocol code.
  Failure failure() const { return Failure(Error::code(), what(), std::to_string(code_)); }

 private:
  int code_;
};

// Thrown by a single-row look-up that found no row.
DbError no_rows_error();

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

class StatementCache;

// Bytes kept in a BLOB column.
using Bytes = std::vector<std::byte>;

// One prepared statement. Parameters are numbered from 1, columns from 0. Column readers are
// strict: a value of an unexpected storage type throws rather than being converted.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::span<const std::byte> value);
  Statement& bind(int index, const Bytes& value) {
    return bind(index, std::span<const std::byte>(value));
  }
  Statement& bind(int index, std::nullptr_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Runs the statement to its end, ignoring any rows.
  void run();
  // Makes the statement ready to run again and clears its parameters.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  std::optional<std::int64_t> column_opt_int(int column) const;
  // Any non-zero integer reads as true.
  bool column_bool(int column) const { return column_int(column) != 0; }
  // A REAL column; an INTEGER value (as SQLite stores whole numbers it was given) is accepted.
  double column_real(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_opt_text(int column) const;
  // The same without a copy, good until the statement steps, resets or goes.
  std::string_view column_view(int column) const;
  std::optional<std::string_view> column_opt_view(int column) const;
  Bytes column_blob(int column) const;
  std::optional<Bytes> column_opt_blob(int column) const;

  sqlite3_stmt* raw() const { return handle_.get(); }

 private:
  friend class Connection;
  Statement(sqlite3* db, StatementHandle handle, StatementCache* cache, std::string key);
  void check_bind(int rc) const;
  void check_type(int column, int expected, const char* name) const;

  sqlite3* db_;
  StatementHandle handle_;
  StatementCache* cache_;  // where a cached statement goes back to; null when uncached
  std::string key_;
};

// How a connection is opened.
enum class OpenMode {
  Writer,    // read-write, the file created if missing
  ReadOnly,  // read-only
};

class BackgroundCheckpoint;
class Connection;

// Runs the work with the writer held and says whether the writer could be had at once.
using TryWithWriter = std::function<bool(const std::function<void(Connection&)>&)>;

// What a writer's log file is cut back to after a long run of writes (see
// Connection::checkpoint_in_background).
inline constexpr std::int64_t kKeptLogBytes = 16 << 20;

class Connection {
 public:
  // Opens `file` with URI names allowed and without SQLite's per-connection mutex: the caller
  // guarantees one thread at a time. Every connection waits up to 5 s for another's lock.
  static Connection open(const std::filesystem::path& file, OpenMode mode);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a batch of statements separated by semicolons.
  void execute_batch(std::string_view sql);
  // A statement prepared for this use only.
  Statement prepare(std::string_view sql);
  // A statement from the connection's cache of the 16 most recently used; it returns to the
  // cache when dropped. Using the same text twice at once prepares a second copy.
  Statement cached(std::string_view sql);

  bool autocommit() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // For a writer in write-ahead-log mode: the log is copied back into the file by a thread of
  // this connection's own instead of inside the commit that fills it, so a long run of writes
  // never waits for those copies and their file syncs. A log file that a run of writes left
  // larger than kKeptLogBytes is cut back by that thread once the writer has been quiet for a
  // moment. Does nothing for a file SQLite can't open a second time (an in-memory database).
  void checkpoint_in_background();
  // How that thread takes the writer to cut its log file; until it is given one, the file
  // keeps the size the writes took it to.
  void cut_log_with(TryWithWriter try_with_writer);

  // What a store module keeps with this connection from one call to the next, one of each type,
  // made on first use and dropped with the connection. Only for results that rows can't change
  // (a memo of conversions), as other writers go unseen.
  template <class T>
  T& kept() {
    std::shared_ptr<void>& slot = kept_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // Drops the cached statements and closes the connection; errors from closing are ignored.
  void close() noexcept;

  // The writer goes through some forty statements for each batch of new mail (the rows, the
  // index, the summaries, the verdicts); fewer than that and every batch prepares them afresh.
  static constexpr std::size_t kStatementCacheSize = 64;

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_;
  std::unique_ptr<StatementCache> cache_;
  std::unique_ptr<BackgroundCheckpoint> checkpoint_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> kept_;
};

// Throws the connection's current error for result code `rc`.
[[noreturn]] void throw_error(sqlite3* db, int rc);

// Runs `body` between BEGIN DEFERRED and COMMIT. Anything thrown before COMMIT rolls the
// transaction back and is rethrown; a failed COMMIT is rolled back and its error thrown.
// Lets the background checkpoint of `writer` take it, through its lock, to cut its log file
// when the writes pause.
void cut_log_when_quiet(Locked<Connection>& writer);

template <class F>
decltype(auto) with_transaction(Connection& connection, F&& body);

// Runs `body` in one transaction: the caller's when one is open, else one of its own. A run of
// look-ups outside a transaction would each take and drop the log's read lock.
template <class F>
void within_transaction(Connection& connection, F&& body);

namespace detail {
void begin(Connection& connection);
void commit(Connection& connection);
void rollback_quietly(Connection& connection) noexcept;
}  // namespace detail

template <class F>
decltype(auto) with_transaction(Connection& connection, F&& body) {
  detail::begin(connection);
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      detail::commit(connection);
    } else {
      auto result = body();
      detail::commit(connection);
      return result;
    }
  } catch (...) {
    detail::rollback_quietly(connection);
    throw;
  }
}

template <class F>
void within_transaction(Connection& connection, F&& body) {
  if (connection.autocommit()) {
    with_transaction(connection, std::forward<F>(body));
  } else {
    body();
  }
}

}  // namespace envelark::store

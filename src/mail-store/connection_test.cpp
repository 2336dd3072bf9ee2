// Tests of connections: strict column reads, the statement cache and transactions.
#include "mail-store/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mail-store/schema.h"
#include "mail-store/test_support.h"

namespace envelark::store {
namespace {

using testing::scalar_int;
using testing::TempDir;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.execute_batch(
        "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB);"
        "INSERT INTO t VALUES (7, 2.5, 'seven', x'0102'), (NULL, 3, NULL, NULL)");
  }
  TempDir dir_;
  Connection db_ = Connection::open(dir_ / "c.db", OpenMode::Writer);
};

TEST_F(ConnectionTest, ColumnsOfAnotherStorageTypeAreRefused) {
  Statement row = db_.prepare("SELECT i, r, s, b FROM t ORDER BY rowid");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_int(0), 7);
  EXPECT_EQ(row.column_real(1), 2.5);
  EXPECT_EQ(row.column_text(2), "seven");
  EXPECT_EQ(row.column_blob(3), (Bytes{std::byte{1}, std::byte{2}}));
  try {
    row.column_int(2);
    FAIL() << "read TEXT as INTEGER";
  } catch (const DbError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Invalid column type"));
  }
  EXPECT_THROW(row.column_text(0), DbError);
  EXPECT_THROW(row.column_blob(2), DbError);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_opt_int(0), std::nullopt);
  EXPECT_EQ(row.column_real(1), 3.0);  // whole numbers in REAL columns may come back as INTEGER
  EXPECT_EQ(row.column_opt_text(2), std::nullopt);
  EXPECT_THROW(row.column_int(0), DbError);
  EXPECT_FALSE(row.step());
}

TEST_F(ConnectionTest, AnEmptyBlobIsNotNull) {
  Statement insert = db_.prepare("INSERT INTO t (b) VALUES (?1) RETURNING b");
  insert.bind(1, Bytes{});
  ASSERT_TRUE(insert.step());
  EXPECT_EQ(insert.column_opt_blob(0), Bytes{});
}

TEST_F(ConnectionTest, CachedStatementsAreReusedAndBounded) {
  sqlite3_stmt* first = nullptr;
  {
    Statement s = db_.cached("SELECT ?1");
    first = s.raw();
    s.bind(1, 1).step();
  }
  {
    Statement again = db_.cached("SELECT ?1");
    EXPECT_EQ(again.raw(), first);
    // The same text in use twice at once gets its own copy.
    Statement nested = db_.cached("SELECT ?1");
    EXPECT_NE(nested.raw(), first);
    // Parameters do not leak from one use to the next.
    nested.step();
    EXPECT_TRUE(nested.is_null(0));
  }
  for (int i = 0; i < static_cast<int>(Connection::kStatementCacheSize) + 1; ++i)
    db_.cached("SELECT " + std::to_string(i)).step();
  EXPECT_NE(db_.cached("SELECT ?1").raw(), first);  // pushed out by newer ones
}

TEST_F(ConnectionTest, TransactionsCommitOrRollBackAsAWhole) {
  with_transaction(db_, [&] { db_.execute_batch("INSERT INTO t (i) VALUES (1)"); });
  EXPECT_EQ(scalar_int(db_, "SELECT count(*) FROM t"), 3);
  EXPECT_THROW(with_transaction(db_,
                                [&] {
                                  db_.execute_batch("INSERT INTO t (i) VALUES (2)");
                                  db_.execute_batch("INSERT INTO nowhere VALUES (3)");
                                }),
               DbError);
  EXPECT_TRUE(db_.autocommit());
  EXPECT_EQ(scalar_int(db_, "SELECT count(*) FROM t"), 3);
  int got = with_transaction(db_, [&] { return 42; });
  EXPECT_EQ(got, 42);
}

TEST_F(ConnectionTest, ErrorsCarryTheDatabaseText) {
  try {
    db_.execute_batch("SELECT * FROM missing_table");
    FAIL();
  } catch (const DbError& error) {
    EXPECT_STREQ(error.what(), "no such table: missing_table");
    // A statement the store refused, not the store failing.
    EXPECT_EQ(error.result_code(), SQLITE_ERROR);
    EXPECT_EQ(error.code(), FailureCode::Other);
    EXPECT_FALSE(error.no_rows());
  }
  EXPECT_TRUE(no_rows_error().no_rows());
  EXPECT_STREQ(no_rows_error().what(), "Query returned no rows");
}

// A long run of commits: the log's pages reach the database file while the writer goes on,
// without the writer ever checkpointing, and closing leaves everything in the file.
TEST(BackgroundCheckpoint, TheLogReachesTheFileWhileTheWriterGoesOn) {
  TempDir dir;
  const std::filesystem::path file = dir / "w.db";
  constexpr int kCommits = 60;
  constexpr int kBlob = 128 * 1024;  // 32 pages each: past the wake-up point twice over
  {
    Connection writer = Connection::open(file, OpenMode::Writer);
    writer.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (b BLOB)");
    writer.checkpoint_in_background();
    Statement insert = writer.prepare("INSERT INTO t VALUES (zeroblob(?1))");
    for (int i = 0; i < kCommits; ++i) {
      with_transaction(writer, [&] {
        insert.reset();
        insert.bind_all(kBlob);
        insert.run();
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::filesystem::file_size(file) < std::uintmax_t{kCommits} * kBlob &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(std::filesystem::file_size(file), std::uintmax_t{kCommits} * kBlob);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "w.db-wal"));
  Connection again = Connection::open(file, OpenMode::ReadOnly);
  EXPECT_EQ(scalar_int(again, "SELECT count(*) FROM t"), kCommits);
}

// A long run of writes while a reader holds the log (a first sync beside the window): once the
// reader is done and the writes pause, the store's log file no longer keeps its peak size, and
// nothing written is lost to the cut. The cut takes the writer through its lock, so that a
// transaction of the writer's owner that read first and writes after it never meets the cut's
// lock on the log, which it can't wait for (it failed with "database is locked").
TEST(BackgroundCheckpoint, AStoresLogFileShrinksOnceALongRunOfWritesPauses) {
  TempDir dir;
  const std::filesystem::path file = dir / "mail.db";
  StoreConnections store = open_store(file);
  Locked<Connection> writer(std::move(store.writer));
  cut_log_when_quiet(writer);
  writer.lock()->execute_batch("CREATE TABLE t (b BLOB)");
  const auto write = [&](int bytes) {
    auto held = writer.lock();
    with_transaction(*held, [&] {
      Statement insert = held->cached("INSERT INTO t VALUES (zeroblob(?1))");
      insert.bind_all(bytes);
      insert.run();
    });
  };
  const auto log_bytes = [&] {
    std::error_code missing;
    const auto size = std::filesystem::file_size(file.string() + "-wal", missing);
    return missing ? std::uintmax_t{0} : size;
  };
  const std::uintmax_t kept = static_cast<std::uintmax_t>(kKeptLogBytes);
  store.reader.execute_batch("BEGIN; SELECT count(*) FROM t;");
  for (int i = 0; i < 24; ++i) write(1 << 20);
  ASSERT_GT(log_bytes(), kept) << "the reader should have kept the log from starting over";
  store.reader.execute_batch("COMMIT");
  {
    // The owner reads, then lets more than the quiet moment pass before it writes.
    auto held = writer.lock();
    with_transaction(*held, [&] {
      EXPECT_EQ(scalar_int(*held, "SELECT count(*) FROM t"), 24);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      Statement insert = held->cached("INSERT INTO t VALUES (zeroblob(?1))");
      insert.bind_all(64 * 1024);
      insert.run();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log_bytes() > kept && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(log_bytes(), kept);
  write(64 * 1024);
  EXPECT_EQ(scalar_int(store.reader, "SELECT count(*) FROM t"), 26);
}

}  // namespace
}  // namespace envelark::store

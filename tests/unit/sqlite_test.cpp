/*
 * Runs the SQLite wrapper against real database files, covering pooling, transactions, binding,
 * cached statements, error texts and closing. The fixture gives each test a directory of its own;
 * a test opens a Pool on a file there, takes a Lease from it and works on the Conn behind the
 * lease. A lease gives its connection back when it ends, so inner blocks and moves decide how many
 * connections are out at a time. Tests about visibility between connections hold two leases at
 * once, because a connection sees its own uncommitted changes.
 */
#include "base/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lf::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("lf-sqlite-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code form doesn't throw, so a directory that can't be removed doesn't fail the
    // test. Pools are locals of the test body and are gone by now.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A file is needed because plain in-memory databases are separate for each connection and can't
  // use WAL.
  std::string dbPath() const { return (dir_ / "test.db").string(); }

  // On failure this records the reason and returns null, so callers assert on the pointer before
  // they use it.
  std::unique_ptr<Pool> openPool(int maxOpen = Pool::kDefaultMaxOpen) {
    Result<std::unique_ptr<Pool>> pool = Pool::open(dbPath(), maxOpen);
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().message());
    return pool ? std::move(*pool) : nullptr;
  }

  fs::path dir_;
};

// Reads the first column of the first row. A failed prepare, a failed step and an empty result are
// all errors, which callers turn into -1, a value none of them expects.
Result<int64_t> queryInt(Conn& conn, std::string_view sql) {
  Result<Stmt> stmt = conn.prepare(sql);
  if (!stmt) {
    return fail(stmt.error());
  }
  Result<bool> row = stmt->step();
  if (!row) {
    return fail(row.error());
  }
  if (!*row) {
    return fail("no row");
  }
  return stmt->int64(0);
}

// Drops the prepared statement and keeps only the outcome, so that prepare and exec can share one
// table of cases.
Status prepareOnly(Conn& conn, std::string_view sql) {
  Result<Stmt> stmt = conn.prepare(sql);
  if (!stmt) {
    return fail(stmt.error());
  }
  return {};
}

std::string queryText(Conn& conn, std::string_view sql) {
  Result<Stmt> stmt = conn.prepare(sql);
  if (!stmt || !stmt->step().value_or(false)) {
    return "<no row>";
  }
  return stmt->text(0);
}

TEST_F(SqliteTest, EveryPooledConnectionHasTheSettings) {
  auto pool = openPool(3);
  ASSERT_NE(pool, nullptr);
  // Holding three leases at once forces three distinct connections.
  std::vector<Pool::Lease> leases;
  for (int i = 0; i < 3; ++i) {
    Result<Pool::Lease> lease = pool->acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    // Moving the lease into the vector keeps its connection out after this turn of the loop ends.
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool->openCount(), 3);
  for (Pool::Lease& lease : leases) {
    EXPECT_EQ(queryText(*lease, "PRAGMA journal_mode"), "wal");
    // The busy timeout and the synchronous level belong to a connection, not to the file, so a
    // pool that set up only its first connection would fail here.
    EXPECT_EQ(queryInt(*lease, "PRAGMA busy_timeout").value_or(-1), 5000);
    EXPECT_EQ(queryInt(*lease, "PRAGMA synchronous").value_or(-1), 1);  // NORMAL
  }
  EXPECT_NE(leases[0]->raw(), leases[1]->raw());
  EXPECT_NE(leases[1]->raw(), leases[2]->raw());
}

TEST_F(SqliteTest, PoolNeverOpensMoreThanItsCap) {
  constexpr int kCap = 8;
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  auto pool = openPool(kCap);
  ASSERT_NE(pool, nullptr);
  {
    // The block gives this connection back before the workers start; held any longer, it would
    // leave them at most 7 of the 8.
    Result<Pool::Lease> lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->exec("CREATE TABLE hits (n INTEGER)").has_value());
  }

  std::atomic<int> holding{0};
  std::atomic<int> maxHolding{0};
  std::atomic<int> maxOpen{0};
  std::atomic<int> failures{0};
  std::atomic<bool> capReached{false};
  // Lifts max to value unless it is already as high. A failed exchange reloads seen: if value is 5
  // and another thread has just stored 6, the loop ends without lowering it.
  auto raise = [](std::atomic<int>& max, int value) {
    int seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
  };
  auto worker = [&] {
    for (int round = 0; round < kRounds; ++round) {
      Result<Pool::Lease> lease = pool->acquire();
      if (!lease) {
        ++failures;
        continue;
      }
      // The result of the increment is this thread's own count; a separate load could miss a peak
      // that has already passed.
      raise(maxHolding, ++holding);
      raise(maxOpen, pool->openCount());
      // The first holders wait until the cap is reached, so the other threads are sure to
      // be blocked in acquire while every connection is out; the deadline only avoids a hang.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // capReached is never cleared, so the wait happens only at the start. Near the end fewer
      // than 8 threads may be left, and waiting for a full house again would run into the
      // deadline.
      while (!capReached && holding.load() < kCap && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      // This is also set when the deadline has passed, so a pool that can't reach its cap costs
      // one wait and then fails the maxHolding check.
      capReached = true;
      // SQLite lets one connection write at a time, so these inserts succeed together only because
      // the busy timeout makes the others wait.
      if (!(*lease)->exec("INSERT INTO hits VALUES (1)").has_value()) {
        ++failures;
      }
      // The count goes down before the lease ends. The other way round, a thread given the freed
      // connection could count itself first and show 9 holders.
      --holding;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(worker);
  }
  for (std::thread& t : threads) {
    t.join();
  }

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(maxHolding.load(), kCap);
  EXPECT_LE(maxOpen.load(), kCap);
  // With all leases returned, the connections stay open for reuse instead of being closed.
  EXPECT_EQ(pool->openCount(), kCap);
  Result<Pool::Lease> lease = pool->acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(queryInt(**lease, "SELECT count(*) FROM hits").value_or(-1), kThreads * kRounds);
}

TEST_F(SqliteTest, CommittedTransactionIsSeenAndRolledBackOneIsNot) {
  auto pool = openPool();
  ASSERT_NE(pool, nullptr);
  Result<Pool::Lease> writer = pool->acquire();
  Result<Pool::Lease> reader = pool->acquire();
  ASSERT_TRUE(writer.has_value() && reader.has_value());
  Conn& w = **writer;
  Conn& r = **reader;
  ASSERT_TRUE(w.exec("CREATE TABLE t (v INTEGER)").has_value());

  {
    Result<Tx> tx = Tx::begin(w);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    // IMMEDIATE: the write lock is held from the start, not from the first write.
    EXPECT_EQ(sqlite3_txn_state(w.raw(), "main"), SQLITE_TXN_WRITE);
    ASSERT_TRUE(w.exec("INSERT INTO t VALUES (1)").has_value());
    // In WAL mode a reader isn't blocked by the open write transaction and sees the last committed
    // state.
    EXPECT_EQ(queryInt(r, "SELECT count(*) FROM t").value_or(-1), 0);
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(queryInt(r, "SELECT count(*) FROM t WHERE v = 1").value_or(-1), 1);

  {
    // This transaction is never committed, so leaving the block has to roll it back.
    Result<Tx> tx = Tx::begin(w);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(w.exec("INSERT INTO t VALUES (2)").has_value());
    EXPECT_EQ(queryInt(w, "SELECT count(*) FROM t WHERE v = 2").value_or(-1), 1);
  }
  // Autocommit is on again only if the rollback really ended the transaction; a connection
  // returned to the pool inside one would make the next begin fail.
  EXPECT_EQ(sqlite3_get_autocommit(w.raw()), 1);
  EXPECT_EQ(queryInt(r, "SELECT count(*) FROM t WHERE v = 2").value_or(-1), 0);
  EXPECT_EQ(queryInt(w, "SELECT count(*) FROM t").value_or(-1), 1);
}

TEST_F(SqliteTest, BindStepAndColumnsRoundTrip) {
  auto pool = openPool();
  ASSERT_NE(pool, nullptr);
  Result<Pool::Lease> lease = pool->acquire();
  ASSERT_TRUE(lease.has_value());
  Conn& c = **lease;
  ASSERT_TRUE(c.exec("CREATE TABLE r (i INTEGER, d REAL, s TEXT)").has_value());

  struct Row {
    std::optional<int64_t> i;
    double d;
    std::optional<std::string> s;
  };
  // The rows pair values that are easily confused: both ends of int64, NULL beside 0 and beside
  // empty text, and a text of 3 + 1 + 6 = 10 bytes with a NUL inside that must not end it.
  const std::vector<Row> rows = {
      {std::numeric_limits<int64_t>::max(), 1.5, "plain"},
      {std::numeric_limits<int64_t>::min(), -0.25, std::string("it's \"quoted\"\n\xc3\xa9")},
      {std::nullopt, 0, std::nullopt},
      {0, 1e300, std::string("nul\0inside", 10)},
      {42, 2, ""},
  };
  Result<Stmt> insert = c.prepare("INSERT INTO r (i, d, s) VALUES (?, ?, ?)");
  ASSERT_TRUE(insert.has_value());
  for (const Row& row : rows) {
    // Parameters are numbered from 1, while the columns read back below are numbered from 0.
    Status bound = row.i ? insert->bind(1, *row.i) : insert->bind(1, nullptr);
    ASSERT_TRUE(bound.has_value());
    ASSERT_TRUE(insert->bind(2, row.d).has_value());
    bound = row.s ? insert->bind(3, std::string_view(*row.s)) : insert->bind(3, nullptr);
    ASSERT_TRUE(bound.has_value());
    // The next turn binds the same statement without a reset, which SQLite refuses on a stepped
    // statement, so run has to leave it reset.
    ASSERT_TRUE(insert->run().has_value());
    EXPECT_EQ(c.changes(), 1);
  }
  EXPECT_EQ(c.lastInsertRowid(), static_cast<int64_t>(rows.size()));

  Result<Stmt> select = c.prepare("SELECT i, d, s FROM r ORDER BY rowid");
  ASSERT_TRUE(select.has_value());
  for (const Row& row : rows) {
    Result<bool> more = select->step();
    ASSERT_TRUE(more.has_value() && *more);
    // A NULL column reads as 0 or as empty text, so only isNull tells the third row's number from
    // the fourth's stored 0.
    EXPECT_EQ(select->isNull(0), !row.i.has_value());
    EXPECT_EQ(select->int64(0), row.i.value_or(0));
    EXPECT_EQ(select->real(1), row.d);
    EXPECT_EQ(select->isNull(2), !row.s.has_value());
    EXPECT_EQ(select->text(2), row.s.value_or(""));
  }
  Result<bool> end = select->step();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
}

TEST_F(SqliteTest, BindAllCopiesTemporariesAndReuses) {
  auto pool = openPool();
  ASSERT_NE(pool, nullptr);
  Result<Pool::Lease> lease = pool->acquire();
  ASSERT_TRUE(lease.has_value());
  Conn& c = **lease;
  ASSERT_TRUE(c.exec("CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER, x REAL, z TEXT)"));
  Result<Stmt> insert = c.prepare("INSERT INTO kv VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(insert.has_value());
  for (int i = 0; i < 3; ++i) {
    // The key is a temporary that is gone before the statement runs.
    ASSERT_TRUE(insert->bindAll(std::string(100, static_cast<char>('a' + i)), i, 0.5 * i, nullptr));
    ASSERT_TRUE(insert->run().has_value());
  }
  Result<Stmt> select = c.prepare("SELECT k, n, x, z IS NULL FROM kv WHERE n = ?");
  ASSERT_TRUE(select.has_value());
  for (int i = 0; i < 3; ++i) {
    // The previous turn left the statement on a row, and it can't be bound again until it is
    // reset.
    select->reset();
    ASSERT_TRUE(select->bindAll(i));
    ASSERT_TRUE(select->step().value_or(false));
    EXPECT_EQ(select->text(0), std::string(100, static_cast<char>('a' + i)));
    EXPECT_EQ(select->real(2), 0.5 * i);
    EXPECT_EQ(select->int64(3), 1);
  }
  // Too many arguments: the first surplus one fails with SQLite's reason.
  Status extra = insert->bindAll("k", 1, 2.0, "z", "surplus");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message(),
            "bind 5 in INSERT INTO kv VALUES (?, ?, ?, ?): column index out of range");
}

TEST_F(SqliteTest, ACachedStatementIsKeptWithItsConnectionAndHandedOutRewound) {
  // With a cap of one, the second lease must get the same connection, which is what makes the
  // pointer comparison below meaningful.
  auto pool = openPool(1);
  ASSERT_NE(pool, nullptr);
  constexpr std::string_view kSelect = "SELECT n FROM kv WHERE n >= ? ORDER BY n";
  // The statement belongs to the connection, so this pointer outlives the lease it was obtained
  // through.
  Stmt* first = nullptr;
  {
    Result<Pool::Lease> lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->exec("CREATE TABLE kv (n INTEGER); INSERT INTO kv VALUES (1), (2), (3)"));
    Result<Stmt*> select = (*lease)->cached(kSelect);
    ASSERT_TRUE(select.has_value());
    first = *select;
    ASSERT_TRUE(first->bindAll(2));
    ASSERT_TRUE(first->step().value_or(false));
    EXPECT_EQ(first->int64(0), 2);  // left in the middle of its rows, still bound
  }
  // The connection went back to the pool with the statement; the next lease gets both, the
  // statement at its start and without the old binding (NULL matches no row).
  Result<Pool::Lease> lease = pool->acquire();
  ASSERT_TRUE(lease.has_value());
  Result<Stmt*> again = (*lease)->cached(kSelect);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, first);
  // A kept binding would give row 2 here, and a statement that was not rewound would give row 3.
  // An error also fails, through value_or(true).
  EXPECT_FALSE((*again)->step().value_or(true));
  (*again)->reset();
  // The step above ran to its end, so the reset has to come before this binding.
  ASSERT_TRUE((*again)->bindAll(1));
  ASSERT_TRUE((*again)->step().value_or(false));
  EXPECT_EQ((*again)->int64(0), 1);
  // Text that does not prepare is an error each time, never a cached statement.
  EXPECT_FALSE((*lease)->cached("SELECT FROM nowhere").has_value());
  EXPECT_FALSE((*lease)->cached("SELECT FROM nowhere").has_value());
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessageAndShortSql) {
  auto pool = openPool();
  ASSERT_NE(pool, nullptr);
  Result<Pool::Lease> lease = pool->acquire();
  ASSERT_TRUE(lease.has_value());
  Conn& c = **lease;
  ASSERT_TRUE(c.exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(c.exec("INSERT INTO u VALUES ('a')"));

  struct Case {
    std::string sql;
    bool viaExec;
    std::string message;
  };
  // A message is the action, the SQL and SQLite's reason. Runs of white space in the SQL become
  // one space, and long SQL is cut to 57 characters and three dots, 60 in all. SQLite prepares a
  // lone comment without an error, so "no statement" is the wrapper's own reason.
  const std::vector<Case> cases = {
      {"SELECT * FROM x", false, "prepare SELECT * FROM x: no such table: x"},
      {"SELEC 1", false, "prepare SELEC 1: near \"SELEC\": syntax error"},
      {"SELECT a_rather_long_column_name,\n       another_long_column_name FROM nowhere", false,
       "prepare SELECT a_rather_long_column_name, another_long_column_nam...: "
       "no such table: nowhere"},
      {"CREATE TABLE v (a);\nINSERT INTO missing VALUES (1)", true,
       "exec CREATE TABLE v (a); INSERT INTO missing VALUES (1): no such table: missing"},
      {"-- only a comment", false, "prepare -- only a comment: no statement"},
  };
  for (const Case& tc : cases) {
    Status status = tc.viaExec ? c.exec(tc.sql) : prepareOnly(c, tc.sql);
    ASSERT_FALSE(status.has_value()) << tc.sql;
    EXPECT_EQ(status.error().message(), tc.message);
  }

  Result<Stmt> dup = c.prepare("INSERT INTO u VALUES (?)");
  ASSERT_TRUE(dup.has_value());
  // The key is already in the table. Binding it succeeds and the constraint fails only when the
  // statement runs, hence "step" in the message.
  ASSERT_TRUE(dup->bind(1, "a"));
  Status run = dup->run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "step INSERT INTO u VALUES (?): UNIQUE constraint failed: u.k");

  // SQLite creates a missing database file but not the directories above it.
  Result<std::unique_ptr<Pool>> bad = Pool::open((dir_ / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("unable to open database file"), std::string::npos)
      << bad.error().message();
}

TEST_F(SqliteTest, AcquireAfterCloseFails) {
  auto pool = openPool(1);
  ASSERT_NE(pool, nullptr);
  // The optional lets the test give the lease back at a chosen moment instead of at the end of a
  // scope.
  std::optional<Pool::Lease> held;
  {
    Result<Pool::Lease> lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    held.emplace(std::move(*lease));
  }
  // A waiter blocked on the only connection (or arriving after the close) gets the error.
  std::optional<Error> waiterError;
  // The thread writes waiterError and the test reads it only after the join, so it needs no lock.
  std::thread waiter([&] {
    Result<Pool::Lease> lease = pool->acquire();
    if (!lease) {
      waiterError = lease.error();
    }
  });
  // close has to return while a lease is still out: this same thread holds that lease, so waiting
  // for it would hang.
  pool->close();
  waiter.join();
  ASSERT_TRUE(waiterError.has_value());
  EXPECT_EQ(waiterError->message(), "database is closed");

  EXPECT_EQ(pool->openCount(), 1);  // the leased one stays usable until it comes back
  EXPECT_EQ(queryInt(**held, "SELECT 7").value_or(-1), 7);
  // A connection that comes back to a closed pool is closed at once instead of being kept for
  // reuse.
  held.reset();
  EXPECT_EQ(pool->openCount(), 0);

  Result<Pool::Lease> later = pool->acquire();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "database is closed");
}

}  // namespace
}  // namespace lf::sqlite

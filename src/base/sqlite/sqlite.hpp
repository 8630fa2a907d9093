#pragma once
// A thin RAII layer over the SQLite C API: Conn (one connection), Stmt (one prepared statement),
// Tx (one transaction) and Pool (a capped set of connections to one database file).
// Conn, Stmt and Tx are used by one thread at a time; Pool may be shared by any number of threads.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace lf::sqlite {

// One prepared statement. Every failure carries SQLite's message and the start of the SQL.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&& other) noexcept;
  ~Stmt();

  // Parameters are numbered from 1. Text given as a view or a C string is bound without a copy
  // (SQLITE_STATIC): the caller keeps it alive until the statement is stepped for the last time
  // or reset. A std::string passed as an rvalue is copied (SQLITE_TRANSIENT), so temporaries
  // are safe. A null C string binds NULL.
  Status bind(int index, int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view text);
  Status bind(int index, std::string&& text);
  Status bind(int index, const char* text);
  Status bind(int index, std::nullptr_t);
  template <std::integral I>
  requires(!std::same_as<I, int64_t>) Status bind(int index, I value) {
    return bind(index, static_cast<int64_t>(value));
  }

  // Binds the arguments to parameters 1, 2, ... in order; stops at the first failure.
  template <class... A>
  Status bindAll(A&&... args) {
    int index = 0;
    Status status;
    (void)((status = bind(++index, std::forward<A>(args)), status.has_value()) && ...);
    return status;
  }

  // True when a row is ready to be read, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, discarding any rows, then resets so the statement can be bound again.
  Status run();
  // Rewinds the statement and clears its bindings.
  void reset();

  // Column getters for the current row, numbered from 0. NULL reads as 0, 0.0 and "".
  int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Status checkBind(int index, int code) const;

  sqlite3_stmt* stmt_ = nullptr;
};

// One open connection. Statements prepared on it must not outlive it.
class Conn {
 public:
  // Opens (creating when missing) the database file, read-write, without SQLite's own
  // per-connection mutex: a connection is never used by two threads at once.
  static Result<Conn> open(const std::string& path);

  Conn() = default;
  Conn(Conn&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        busy_(other.busy_),
        cached_(std::move(other.cached_)) {}
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Runs a batch of statements separated by semicolons; rows they return are discarded.
  Status exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  // The statement for `sql`, prepared on first use and kept with the connection for the
  // statements run on every write; rewound and cleared of bindings when handed out. The
  // pointer stays valid while the connection lives.
  Result<Stmt*> cached(std::string_view sql);
  int64_t lastInsertRowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Copies the write-ahead log into the database file and empties the log, waiting at most
  // `wait` for readers of older snapshots (the busy time-out is restored after). True when
  // the log was emptied; false when a reader or writer kept it, which is no error.
  Result<bool> truncateLog(std::chrono::milliseconds wait);
  // How long a statement waits for another connection's lock before it fails as busy.
  void setBusyTime(std::chrono::milliseconds wait);

  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busy_{0};
  std::map<std::string, Stmt, std::less<>> cached_;
};

// A transaction on one connection, rolled back on destruction unless committed.
class Tx {
 public:
  // "BEGIN IMMEDIATE": takes the write lock at once (waiting up to the busy time-out), so a
  // writer never fails half-way because another connection started writing first.
  static Result<Tx> begin(Conn& conn);

  Tx(Tx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  // On failure the transaction stays open and is rolled back by the destructor.
  Status commit();

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}

  Conn* conn_;  // null once committed or moved from
};

// Connections to one database file, opened lazily up to a cap. Every new connection waits the
// pool's busy time for other connections' locks, runs journal_mode = WAL and
// synchronous = NORMAL, and leaves a write-ahead log it restarts no larger than kLogSizeLimit.
// The pool must outlive every lease taken from it.
class Pool {
 public:
  static constexpr int kDefaultMaxOpen = 8;
  static constexpr int64_t kLogSizeLimit = int64_t{16} << 20;
  static constexpr std::chrono::milliseconds kDefaultBusyTime{5000};

  // A connection on loan; it goes back to the pool when the lease is destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Conn& operator*() { return conn_; }
    Conn* operator->() { return &conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, Conn conn) : pool_(pool), conn_(std::move(conn)) {}

    Pool* pool_;
    Conn conn_;
  };

  // Opens the first connection at once, so a bad path or an unreadable file fails here.
  static Result<std::unique_ptr<Pool>> open(std::string path, int maxOpen = kDefaultMaxOpen,
                                            std::chrono::milliseconds busy = kDefaultBusyTime);

  // Opens nothing until the first acquire; open() is the usual way in.
  Pool(std::string path, int maxOpen, std::chrono::milliseconds busy = kDefaultBusyTime)
      : path_(std::move(path)), maxOpen_(maxOpen), busy_(busy) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Waits until a connection is free or may be opened; fails once the pool is closed.
  Result<Lease> acquire();
  // Closes the idle connections; leased ones close when they come back. Later (and waiting)
  // acquires fail with "database is closed".
  void close();

  // The cap, and the connections open now (idle or leased).
  int size() const { return maxOpen_; }
  int openCount() const;

 private:
  void release(Conn conn);

  const std::string path_;
  const int maxOpen_;
  const std::chrono::milliseconds busy_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Conn> idle_;  // guarded by mu_
  int open_ = 0;            // guarded by mu_; idle + leased + being opened
  bool closed_ = false;     // guarded by mu_
};

}  // namespace lf::sqlite

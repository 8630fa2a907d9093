#include "base/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>

#include "base/format.hpp"

namespace lf::sqlite {
namespace {

constexpr size_t kSqlShown = 60;

// The SQL as it should appear in a message: whitespace runs folded (the schema spans many
// lines) and cut after about 60 characters, never inside a UTF-8 sequence.
std::string shortSql(std::string_view sql) {
  std::string out;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!out.empty() && out.back() != ' ') {
        out += ' ';
      }
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  if (out.size() > kSqlShown) {
    size_t cut = kSqlShown - 3;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    out.resize(cut);
    out += "...";
  }
  return out;
}

Error sqlError(std::string_view what, std::string_view sql, sqlite3* db) {
  return errorf("%s %s: %s", what, shortSql(sql), sqlite3_errmsg(db));
}

Error stmtError(std::string_view what, sqlite3_stmt* stmt) {
  return sqlError(what, sqlite3_sql(stmt), sqlite3_db_handle(stmt));
}

// No connection checkpoints the log by itself after a commit: a checkpoint writes and syncs
// the database file, which must not happen inside a save that the server's lock waits for.
// The owner of the pool runs checkpoints on its own schedule instead. A log that grew during a
// burst is cut back when it restarts, so its size on disk does not stay at the burst's.
std::string pragmas() {
  return format(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
      "PRAGMA wal_autocheckpoint = 0; PRAGMA journal_size_limit = %d;",
      Pool::kLogSizeLimit);
}

// A pooled connection: opened, then the settings every connection of the pool runs with.
Result<Conn> openConfigured(const std::string& path, std::chrono::milliseconds busy) {
  Result<Conn> conn = Conn::open(path);
  if (!conn) {
    return conn;
  }
  conn->setBusyTime(busy);
  if (Status s = conn->exec(pragmas()); !s) {
    return fail(s.error());
  }
  return conn;
}

}  // namespace

// ---- Stmt

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Status Stmt::checkBind(int index, int code) const {
  if (code != SQLITE_OK) {
    return fail(stmtError(format("bind %d in", index), stmt_));
  }
  return {};
}

Status Stmt::bind(int index, int64_t value) {
  return checkBind(index, sqlite3_bind_int64(stmt_, index, value));
}

Status Stmt::bind(int index, double value) {
  return checkBind(index, sqlite3_bind_double(stmt_, index, value));
}

Status Stmt::bind(int index, std::string_view text) {
  // The view's data may be null for an empty view, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  return checkBind(
      index, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Stmt::bind(int index, std::string&& text) {
  return checkBind(index, sqlite3_bind_text64(stmt_, index, text.c_str(), text.size(),
                                              SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::bind(int index, const char* text) {
  if (text == nullptr) {
    return bind(index, nullptr);
  }
  return bind(index, std::string_view(text));
}

Status Stmt::bind(int index, std::nullptr_t) {
  return checkBind(index, sqlite3_bind_null(stmt_, index));
}

Result<bool> Stmt::step() {
  int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) {
    return true;
  }
  if (code == SQLITE_DONE) {
    return false;
  }
  return fail(stmtError("step", stmt_));
}

Status Stmt::run() {
  Result<bool> row;
  do {
    row = step();
  } while (row.has_value() && *row);
  // The message must be read before reset, which may replace it.
  Status status = row.has_value() ? Status{} : fail(row.error());
  reset();
  return status;
}

void Stmt::reset() {
  // sqlite3_reset repeats the last step's error, which the caller has already seen.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t Stmt::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Stmt::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Stmt::text(int column) const {
  // Text first, then its length: the conversion to text may change the length.
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  if (data == nullptr) {
    return {};
  }
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

bool Stmt::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// ---- Conn

Result<Conn> Conn::open(const std::string& path) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A handle is returned even on most failures; it holds the message and must be closed.
  Conn conn(db);
  if (code != SQLITE_OK) {
    return fail(
        format("open %s: %s", path, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
  }
  return conn;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    cached_.clear();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_ = other.busy_;
    cached_ = std::move(other.cached_);
  }
  return *this;
}

// close_v2 defers the close until any statement still alive is finalized.
Conn::~Conn() {
  cached_.clear();
  sqlite3_close_v2(db_);
}

Status Conn::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    Error e =
        errorf("exec %s: %s", shortSql(sql), message != nullptr ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return {};
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (code != SQLITE_OK) {
    return fail(sqlError("prepare", sql, db_));
  }
  if (stmt == nullptr) {
    // SQLite returns no statement for text that holds only spaces or comments.
    return fail(format("prepare %s: no statement", shortSql(sql)));
  }
  return Stmt(stmt);
}

Result<Stmt*> Conn::cached(std::string_view sql) {
  auto it = cached_.find(sql);
  if (it == cached_.end()) {
    auto stmt = prepare(sql);
    if (!stmt) {
      return fail(stmt.error());
    }
    it = cached_.emplace(std::string(sql), std::move(*stmt)).first;
  } else {
    it->second.reset();
  }
  return &it->second;
}

int64_t Conn::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Conn::changes() const { return sqlite3_changes64(db_); }

Result<bool> Conn::truncateLog(std::chrono::milliseconds wait) {
  sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
  int code = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_.count()));
  if (code == SQLITE_BUSY) {
    return false;
  }
  if (code != SQLITE_OK) {
    return fail(errorf("checkpoint: %s", sqlite3_errmsg(db_)));
  }
  return true;
}

void Conn::setBusyTime(std::chrono::milliseconds wait) {
  busy_ = wait;
  sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
}

// ---- Tx

// Both run on every write, so their statements are kept with the connection.
Result<Tx> Tx::begin(Conn& conn) {
  auto begin = conn.cached("BEGIN IMMEDIATE");
  if (!begin) {
    return fail(begin.error());
  }
  if (Status s = (*begin)->run(); !s) {
    return fail(s.error());
  }
  return Tx(&conn);
}

Status Tx::commit() {
  auto commit = conn_->cached("COMMIT");
  if (!commit) {
    return fail(commit.error());
  }
  if (Status s = (*commit)->run(); !s) {
    return s;
  }
  conn_ = nullptr;
  return {};
}

Tx::~Tx() {
  // Some errors (a full disk, for one) make SQLite roll back by itself; then nothing is left.
  if (conn_ != nullptr && sqlite3_get_autocommit(conn_->raw()) == 0) {
    (void)conn_->exec("ROLLBACK");
  }
}

// ---- Pool

Result<std::unique_ptr<Pool>> Pool::open(std::string path, int maxOpen,
                                         std::chrono::milliseconds busy) {
  auto pool = std::make_unique<Pool>(std::move(path), maxOpen, busy);
  Result<Lease> first = pool->acquire();
  if (!first) {
    return fail(first.error());
  }
  return pool;
}

Pool::~Pool() { close(); }

Result<Pool::Lease> Pool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) {
      return fail("database is closed");
    }
    if (!idle_.empty()) {
      Conn conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ < maxOpen_) {
      break;
    }
    freed_.wait(lock);
  }
  // Reserve the slot, then open outside the lock: the pragmas may wait on the file's locks.
  ++open_;
  lock.unlock();
  Result<Conn> conn = openConfigured(path_, busy_);
  if (!conn) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::release(Conn conn) {
  Conn closing;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      --open_;
      closing = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.notify_one();
}

void Pool::close() {
  std::vector<Conn> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    closing = std::move(idle_);
    idle_.clear();
  }
  freed_.notify_all();
}

int Pool::openCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

Pool::Lease::~Lease() {
  if (pool_ != nullptr) {
    pool_->release(std::move(conn_));
  }
}

}  // namespace lf::sqlite

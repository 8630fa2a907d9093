#include "server/store/db.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "server/state/entities.hpp"
#include "server/state/state.hpp"
#include "server/store/datadir.hpp"
#include "server/store/eventsfile.hpp"
#include "server/store/meta_rows.hpp"

namespace lf {

namespace {

// Every statement leaves an existing database unchanged. The event tables an older store kept
// here move to the events file (eventsfile.hpp).
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS entities (
  kind TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, rev INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, id));
CREATE TABLE IF NOT EXISTS removals (
  kind TEXT NOT NULL, id TEXT NOT NULL, rev INTEGER NOT NULL, at INTEGER NOT NULL,
  PRIMARY KEY (kind, id));
CREATE INDEX IF NOT EXISTS removals_rev ON removals (rev);
)sql";

// A file written before rows carried their revision gets the column, every row at 0.
Status addRevisionColumn(sqlite::Conn& conn) {
  auto cols = conn.prepare("SELECT 1 FROM pragma_table_info('entities') WHERE name = 'rev'");
  if (!cols) {
    return fail(cols.error());
  }
  auto has = cols->step();
  if (!has) {
    return fail(has.error());
  }
  if (!*has) {
    if (auto added = conn.exec("ALTER TABLE entities ADD COLUMN rev INTEGER NOT NULL DEFAULT 0");
        !added) {
      return added;
    }
  }
  // No index on the revision: only a reader following the file from elsewhere asks for the
  // rows past a revision, and that rare scan is cheaper than a page more in every save.
  return conn.exec("DROP INDEX IF EXISTS entities_rev");
}

// One commit: the rows and removals with the new revision, the version when it moved.
Status writeChanges(sqlite::Conn& conn, const std::vector<RowChange>& changes,
                    const Removals& removals, std::optional<int64_t> newVersion, int64_t revision) {
  auto tx = sqlite::Tx::begin(conn);
  if (!tx) {
    return fail(tx.error());
  }
  if (!changes.empty()) {
    auto up = conn.cached(
        "INSERT INTO entities (kind, id, data, rev) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (kind, id) DO UPDATE SET data = excluded.data, rev = excluded.rev");
    if (!up) {
      return fail(up.error());
    }
    for (const RowChange& c : changes) {
      if (auto st =
              (*up)->bindAll(c.kind, std::string_view(c.id), std::string_view(c.stored), revision);
          !st) {
        return st;
      }
      if (auto st = (*up)->run(); !st) {
        return st;
      }
    }
  }
  if (!removals.empty()) {
    auto del = conn.cached("DELETE FROM entities WHERE kind = ? AND id = ?");
    auto mark = conn.cached(
        "INSERT INTO removals (kind, id, rev, at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (kind, id) DO UPDATE SET rev = excluded.rev, at = excluded.at");
    if (!del || !mark) {
      return fail(!del ? del.error() : mark.error());
    }
    int64_t now = Time::now().unixMillis();
    for (const auto& [kind, id] : removals) {
      if (auto st = (*del)->bindAll(std::string_view(kind), std::string_view(id)); !st) {
        return st;
      }
      if (auto st = (*del)->run(); !st) {
        return st;
      }
      if (auto st = (*mark)->bindAll(std::string_view(kind), std::string_view(id), revision, now);
          !st) {
        return st;
      }
      if (auto st = (*mark)->run(); !st) {
        return st;
      }
    }
  }
  if (newVersion) {
    if (auto st = setMeta(conn, "version", *newVersion); !st) {
      return st;
    }
  }
  if (auto st = setMeta(conn, "revision", revision); !st) {
    return st;
  }
  return tx->commit();
}

// While the log is emptied the write gate is held, and a state save may be waiting for it: past
// its limit the cut waits briefly for readers, and when they keep the log it is tried again
// after a pause; past twice the limit it waits for them as long as it must, up to a second.
constexpr auto kCutWait = std::chrono::milliseconds(100);
constexpr auto kCutRetry = std::chrono::seconds(1);
constexpr auto kUrgentCutWait = std::chrono::seconds(1);

// The size of the file, 0 when it is missing.
int64_t logSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace

namespace {

Result<std::unique_ptr<sqlite::Pool>> openFile(const std::string& path, std::string_view schema,
                                               std::chrono::milliseconds busy) {
  auto pool = sqlite::Pool::open(path, sqlite::Pool::kDefaultMaxOpen, busy);
  if (!pool) {
    return fail(pool.error());
  }
  auto conn = (*pool)->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  if (auto st = (*conn)->exec(schema); !st) {
    return fail(errorf("prepare %s: %w", path, st.error()));
  }
  return pool;
}

}  // namespace

Result<std::unique_ptr<DB>> DB::openDB(const std::string& path, secretbox::Box box,
                                       std::chrono::milliseconds busy) {
  auto config = openFile(path, kSchema, busy);
  if (!config) {
    return fail(config.error());
  }
  int64_t revision = 0;
  {
    auto conn = (*config)->acquire();
    if (!conn) {
      return fail(conn.error());
    }
    if (auto added = addRevisionColumn(**conn); !added) {
      return fail(errorf("prepare %s: %w", path, added.error()));
    }
    auto stored = metaNumber(**conn, "revision");
    if (!stored) {
      return fail(stored.error());
    }
    revision = *stored;
  }
  std::string eventsPath = eventsFileOf(path);
  auto events = openFile(eventsPath, kEventsSchema, busy);
  if (!events) {
    return fail(events.error());
  }
  if (auto moved = moveOldEventRows(**events, path); !moved) {
    return fail(errorf("move the event rows to %s: %w", eventsPath, moved.error()));
  }
  return std::unique_ptr<DB>(new DB(std::move(*config), path, std::move(*events),
                                    std::move(eventsPath), std::move(box), revision));
}

Result<bool> DB::load(state& st) {
  MutexLock lock(mu_);
  auto conn = config_.pool->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  auto rows = (*conn)->prepare("SELECT kind, id, data FROM entities");
  if (!rows) {
    return fail(rows.error());
  }
  bool found = false;
  json::Decoder decoder;
  for (;;) {
    auto more = rows->step();
    if (!more) {
      return fail(more.error());
    }
    if (!*more) {
      break;
    }
    found = true;
    if (auto read = loadRow(st, decoder, box_, rows->text(0), rows->text(1), rows->text(2));
        !read) {
      return fail(read.error());
    }
  }
  auto version = metaNumber(**conn, "version");
  if (!version) {
    return fail(version.error());
  }
  st.Version = *version;
  rows_.loaded(st);
  return found;
}

void DB::revert(state& st) {
  MutexLock lock(mu_);
  rows_.revert(st);
}

Status DB::persist(const state& st) {
  MutexLock lock(mu_);
  RowDiff diff = rows_.full(st);
  return commitLocked(diff);
}

Status DB::persistTouched(const state& st, const TouchedRows& touched) {
  MutexLock lock(mu_);
  auto diff = rows_.touched(st, touched);
  if (!diff) {
    return fail(diff.error());
  }
  return commitLocked(*diff);
}

Status DB::persistSeen(const SeenBatch& batch) {
  MutexLock lock(mu_);
  RowDiff diff = rows_.seen(batch);
  return commitLocked(diff);
}

void DB::orderByPlace(SeenBatch& batch) {
  MutexLock lock(mu_);
  rows_.orderByPlace(batch);
}

Status DB::commitLocked(RowDiff& diff) {
  if (diff.empty()) {
    return {};
  }
  WriteGate::Pass turn = config_.gate.forSave();
  auto conn = config_.pool->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  ++transactions_;
  int64_t revision = revision_ + 1;
  if (auto w = writeChanges(**conn, diff.changes, diff.removals, diff.version, revision); !w) {
    return w;
  }
  revision_ = revision;
  rows_.committed(diff);
  return {};
}

Status DB::unsealAll(state& st) const { return unsealRecords(box_, st); }

uint64_t DB::transactions() const {
  MutexLock lock(mu_);
  return transactions_;
}

Status DB::writeBatch(const std::function<Status(sqlite::Conn&)>& batch) {
  // The gate first, then the connection: waiting writers hold no connection another needs.
  WriteGate::Pass turn = events_.gate.forBatch();
  auto conn = events_.pool->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  Status done = batch(**conn);
  cutLogAtGate(events_, **conn);
  return done;
}

void DB::checkpoint() {
  checkpoint(config_);
  checkpoint(events_);
}

void DB::checkpoint(File& file) {
  {
    auto conn = file.pool->acquire();
    if (!conn) {
      return;  // closed
    }
    if (auto done = (*conn)->exec("PRAGMA wal_checkpoint(PASSIVE)"); !done) {
      logf("checkpoint: %v", done.error());
    }
  }
  if (logSize(file.logPath) <= sqlite::Pool::kLogSizeLimit) {
    return;
  }
  WriteGate::Pass turn = file.gate.forBatch();
  if (auto conn = file.pool->acquire()) {
    cutLogAtGate(file, **conn);
  }
}

void DB::cutLogAtGate(File& file, sqlite::Conn& conn) {
  using std::chrono::nanoseconds;
  int64_t now =
      std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t size = logSize(file.logPath);
  bool urgent = size > 2 * sqlite::Pool::kLogSizeLimit;
  if (size <= sqlite::Pool::kLogSizeLimit || (!urgent && now < file.nextCut.load())) {
    return;
  }
  // Most of the log was copied by the last passive checkpoint; what is left to wait for are
  // the readers of snapshots older than its end.
  Result<bool> cut = conn.truncateLog(urgent ? kUrgentCutWait : kCutWait);
  if (!cut) {
    logf("checkpoint: %v", cut.error());
  }
  if (!cut || !*cut) {
    file.nextCut.store(now + nanoseconds(kCutRetry).count());
  }
}

void DB::close() {
  config_.pool->close();
  events_.pool->close();
}

}  // namespace lf

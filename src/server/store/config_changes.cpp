// Reading the configuration file by revisions, and forgetting old removals.

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "server/store/db.hpp"
#include "server/store/meta_rows.hpp"

namespace lf {

namespace {

// The most rows one purge transaction deletes; a smaller batch tells purgeRemovals that it has
// reached the end.
constexpr int64_t kRemovalBatchRows = 1000;

// A read transaction, so that every query sees one snapshot; ended on destruction.
class Snapshot {
 public:
  explicit Snapshot(sqlite::Conn& conn) : conn_(conn) {}
  // A plain BEGIN is deferred in SQLite: the snapshot is fixed by the first read after it, not
  // here. open_ keeps the destructor from committing a transaction that did not begin.
  Status begin() {
    auto begun = conn_.exec("BEGIN");
    open_ = begun.has_value();
    return begun;
  }
  ~Snapshot() {
    if (open_) {
      (void)conn_.exec("COMMIT");
    }
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

 private:
  sqlite::Conn& conn_;
  bool open_ = false;
};

Status readChanges(sqlite::Conn& conn, int64_t since, std::vector<ConfigChange>& out) {
  // Column 3 is rev, so records and removals come merged in revision order: after since 5, a
  // removal at 6 precedes a record at 7. Column 4 is the removed flag, and the single bind of ?1
  // serves both halves.
  auto q = conn.prepare(
      "SELECT kind, id, rev, 0, data FROM entities WHERE rev > ?1 UNION ALL "
      "SELECT kind, id, rev, 1, '' FROM removals WHERE rev > ?1 ORDER BY 3");
  if (!q) {
    return fail(q.error());
  }
  if (auto bound = q->bind(1, since); !bound) {
    return bound;
  }
  for (;;) {
    auto row = q->step();
    if (!row) {
      return fail(row.error());
    }
    if (!*row) {
      return {};
    }
    out.push_back(ConfigChange{q->text(0), q->text(1), q->int64(2), q->int64(3) != 0, q->text(4)});
  }
}

}  // namespace

int64_t DB::revision() const {
  MutexLock lock(mu_);
  return revision_;
}

Result<ConfigChanges> DB::changesSince(int64_t since) {
  auto conn = config_.pool->acquire();
  if (!conn) {
    return fail(conn.error());
  }
  // Declared after conn, so the transaction ends before the connection is given up, on error
  // returns too.
  Snapshot snapshot(**conn);
  if (auto begun = snapshot.begin(); !begun) {
    return fail(begun.error());
  }
  auto floor = metaNumber(**conn, "removals_floor");
  auto revision = metaNumber(**conn, "revision");
  auto version = metaNumber(**conn, "version");
  if (!floor || !revision || !version) {
    return fail(!floor ? floor.error() : !revision ? revision.error() : version.error());
  }
  // Removals at or below the floor may be gone. With a floor of 40, since 39 is refused because
  // removal 40 could be missing, while since 40 needs just the later ones. Reading floor and rows
  // in one snapshot keeps a purge from coming in between.
  if (since < *floor) {
    return fail(
        format("the removals up to revision %d are no longer kept; load the whole "
               "configuration instead of the changes since revision %d",
               *floor, since));
  }
  ConfigChanges out{*revision, *version, {}};
  if (auto read = readChanges(**conn, since, out.changes); !read) {
    return fail(read.error());
  }
  return out;
}

// Oldest revisions first, so that what is forgotten always lies below the recorded floor.
void DB::purgeRemovals(Time before, const std::function<bool()>& stopping) {
  // Starts at the full batch size so that the loop is entered. 2500 old rows go as 1000, 1000 and
  // 500; 2000 take a third round that finds none.
  int64_t deleted = kRemovalBatchRows;
  while (deleted == kRemovalBatchRows && !stopping()) {
    // Taken anew for each batch, so that other writers can get a turn between batches.
    WriteGate::Pass turn = config_.gate.forBatch();
    auto conn = config_.pool->acquire();
    if (!conn) {
      return;
    }
    Status done = [&]() -> Status {
      auto tx = sqlite::Tx::begin(**conn);
      if (!tx) {
        return fail(tx.error());
      }
      // The limit sits in the inner query, so that max(rev) covers this batch and not all old
      // rows.
      auto oldest = (*conn)->prepare(
          "SELECT max(rev), count(*) FROM (SELECT rev FROM removals WHERE at < ? ORDER BY rev "
          "LIMIT ?)");
      if (!oldest) {
        return fail(oldest.error());
      }
      if (auto bound = oldest->bindAll(before.unixMillis(), kRemovalBatchRows); !bound) {
        return bound;
      }
      auto row = oldest->step();
      if (!row) {
        return fail(row.error());
      }
      // An aggregate without GROUP BY yields a row even when nothing matches, so the empty case
      // shows as a count of 0, where max(rev) is null and is not used.
      deleted = *row ? oldest->int64(1) : 0;
      if (deleted == 0) {
        return {};
      }
      // Read before the reset, which discards the current row.
      int64_t floor = oldest->int64(0);
      oldest->reset();
      auto del = (*conn)->prepare(
          "DELETE FROM removals WHERE rowid IN (SELECT rowid FROM removals WHERE at < ? ORDER "
          "BY rev LIMIT ?)");
      if (!del) {
        return fail(del.error());
      }
      if (auto bound = del->bindAll(before.unixMillis(), kRemovalBatchRows); !bound) {
        return bound;
      }
      if (auto ran = del->run(); !ran) {
        return ran;
      }
      // Committed together with the deletion, so that rows cannot vanish while the floor still
      // claims they are kept.
      if (auto kept = setMeta(**conn, "removals_floor", floor); !kept) {
        return kept;
      }
      return tx->commit();
    }();
    // The loop must end here: a failure before the count leaves deleted at 1000, which would
    // repeat the failing batch.
    if (!done) {
      logf("purge of old removals: %v", done.error());
      return;
    }
  }
}

}  // namespace lf

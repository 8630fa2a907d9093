/*
 * Defines the tables of the events file and empties the event tables of an older configuration
 * file into them. The move attaches the configuration file to one connection of the events pool
 * under the name `old`, then takes table after table: look whether it exists, move it batch by
 * batch, drop it. Progress is kept nowhere but in the files themselves, as the rows and tables
 * still left in `old`, which is what lets a later start go on. The tables of kEventsSchema must
 * exist before rows are moved into them.
 */
#include "server/store/eventsfile.hpp"

#include <array>

#include "base/format.hpp"
#include "base/log.hpp"

namespace lf {

// Column order matters here: moveBatch copies with SELECT *, which matches columns by position, so
// a column added or reordered no longer fits the tables of an old file. A changed definition does
// not reach an existing table either, because IF NOT EXISTS skips it. AUTOINCREMENT keeps the ids
// of purged rows from being given out again, so a higher id is a later insert and the listings can
// page by id.
const std::string_view kEventsSchema = R"sql(
CREATE TABLE IF NOT EXISTS access_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, org_id TEXT NOT NULL DEFAULT '',
  mapping TEXT NOT NULL DEFAULT '', remote TEXT, method TEXT, host TEXT, path TEXT,
  status INTEGER, usr TEXT, result TEXT, bytes_in INTEGER, bytes_out INTEGER, ms INTEGER);
CREATE INDEX IF NOT EXISTS access_org ON access_log (org_id, id);
CREATE INDEX IF NOT EXISTS access_map ON access_log (org_id, mapping, id);
CREATE INDEX IF NOT EXISTS access_ts ON access_log (ts);
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, org_id TEXT NOT NULL DEFAULT '',
  actor TEXT, action TEXT, detail TEXT);
CREATE INDEX IF NOT EXISTS audit_org ON audit_log (org_id, id);
CREATE TABLE IF NOT EXISTS traffic_hourly (
  mapping TEXT NOT NULL, hour INTEGER NOT NULL, conns INTEGER NOT NULL DEFAULT 0,
  bytes_in INTEGER NOT NULL DEFAULT 0, bytes_out INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (mapping, hour));
CREATE TABLE IF NOT EXISTS traffic_minutely (
  mapping TEXT NOT NULL, minute INTEGER NOT NULL, conns INTEGER NOT NULL DEFAULT 0,
  bytes_in INTEGER NOT NULL DEFAULT 0, bytes_out INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (mapping, minute));
CREATE TABLE IF NOT EXISTS traffic_sources (
  mapping TEXT NOT NULL, hour INTEGER NOT NULL, ip TEXT NOT NULL,
  conns INTEGER NOT NULL DEFAULT 0, bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (mapping, hour, ip));
CREATE TABLE IF NOT EXISTS alerts (
  key TEXT PRIMARY KEY, org_id TEXT NOT NULL DEFAULT '', kind TEXT, name TEXT, message TEXT,
  since INTEGER NOT NULL, fired INTEGER NOT NULL DEFAULT 0, notified INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS alert_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, org_id TEXT NOT NULL DEFAULT '',
  key TEXT, status TEXT, name TEXT, message TEXT);
CREATE INDEX IF NOT EXISTS alert_events_org ON alert_events (org_id, id);
CREATE TABLE IF NOT EXISTS dmarc_reports (
  org_id TEXT NOT NULL, domain TEXT NOT NULL, reporter TEXT NOT NULL, report_id TEXT NOT NULL,
  begin_ts INTEGER NOT NULL, end_ts INTEGER NOT NULL, added INTEGER NOT NULL, data TEXT NOT NULL,
  PRIMARY KEY (org_id, domain, reporter, report_id));
CREATE INDEX IF NOT EXISTS dmarc_end ON dmarc_reports (org_id, end_ts);
)sql";

namespace {

// Fixed names, so they may stand in the statements' text.
constexpr std::array kEventTables{"access_log",       "audit_log",       "traffic_hourly",
                                  "traffic_minutely", "traffic_sources", "alerts",
                                  "alert_events",     "dmarc_reports"};
// Bounds one transaction. A table of 12000 rows goes in batches of 5000, 5000 and 2000, and a
// fourth that finds nothing ends the loop.
constexpr int64_t kMoveBatchRows = 5000;

// False is the usual answer: the configuration file never had the table, or an earlier start moved
// and dropped it.
Result<bool> hasOldTable(sqlite::Conn& conn, std::string_view table) {
  auto q = conn.prepare("SELECT 1 FROM old.sqlite_master WHERE type = 'table' AND name = ?");
  if (!q) {
    return fail(q.error());
  }
  if (auto bound = q->bindAll(table); !bound) {
    return fail(bound.error());
  }
  return q->step();
}

// One batch: the lowest rows of the old table copied (unless there already) and deleted there.
// Gives how many rows it took.
Result<int64_t> moveBatch(sqlite::Conn& conn, std::string_view table) {
  // Copy and delete share one transaction, so a failed statement returns before the commit and the
  // batch is not taken. A crash amid the commit can still leave the two files apart, since
  // SQLite's write-ahead log is atomic for each file alone. The rows are then met again at the
  // next start, and OR IGNORE passes over those already copied.
  auto tx = sqlite::Tx::begin(conn);
  if (!tx) {
    return fail(tx.error());
  }
  // Both statements below run this same subquery. The copy leaves the old table as it is and the
  // order is fixed, so the delete picks exactly the rows just copied.
  std::string lowest =
      format("SELECT rowid FROM old.%s ORDER BY rowid LIMIT %d", table, kMoveBatchRows);
  if (auto copied = conn.exec(format("INSERT OR IGNORE INTO main.%s SELECT * FROM old.%s WHERE "
                                     "rowid IN (%s)",
                                     table, table, lowest));
      !copied) {
    return fail(copied.error());
  }
  if (auto deleted = conn.exec(format("DELETE FROM old.%s WHERE rowid IN (%s)", table, lowest));
      !deleted) {
    return fail(deleted.error());
  }
  // Counts the deleted rows, not the copied ones. A batch whose 5000 rows were all in the events
  // file already copies none but still takes 5000; with a count of 0, moveTable would stop there
  // and drop the table with its remaining rows.
  int64_t taken = conn.changes();
  if (auto done = tx->commit(); !done) {
    return fail(done.error());
  }
  return taken;
}

// Repeats until a batch takes nothing. An error returns before the drop, so the rows not yet moved
// stay in the old table for the next start.
Status moveTable(sqlite::Conn& conn, std::string_view table) {
  int64_t moved = 0;
  for (;;) {
    auto taken = moveBatch(conn, table);
    if (!taken) {
      return fail(taken.error());
    }
    if (*taken == 0) {
      break;
    }
    moved += *taken;
  }
  if (moved > 0) {
    logf("moved %d rows of %s to the events file", moved, table);
  }
  return conn.exec(format("DROP TABLE old.%s", table));
}

}  // namespace

// All the work stays on one connection, because an attached database is visible only to the
// connection that attached it. The first error ends the move; tables finished before it stay
// moved.
Status moveOldEventRows(sqlite::Pool& events, const std::string& configPath) {
  auto conn = events.acquire();
  if (!conn) {
    return fail(conn.error());
  }
  // The path is bound as a value, so a quote in it needs no escaping.
  auto attach = (*conn)->prepare("ATTACH DATABASE ? AS old");
  if (!attach) {
    return fail(attach.error());
  }
  if (auto bound = attach->bindAll(std::string_view(configPath)); !bound) {
    return bound;
  }
  if (auto attached = attach->run(); !attached) {
    return attached;
  }
  Status result;
  for (std::string_view table : kEventTables) {
    auto has = hasOldTable(**conn, table);
    if (!has) {
      result = fail(has.error());
      break;
    }
    if (*has) {
      if (result = moveTable(**conn, table); !result) {
        break;
      }
    }
  }
  // The connection goes back to the pool, so it must not keep the other file.
  if (auto detached = (*conn)->exec("DETACH DATABASE old"); !detached && result) {
    // An error of the move itself takes precedence; a failed detach is reported only when the move
    // succeeded.
    result = detached;
  }
  return result;
}

}  // namespace lf

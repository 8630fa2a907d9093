// Writes to the log and retention tables: audit and access inserts, and the purge of old rows.
// Each is one bounded batch under the store's write gate, so that a state save waits for at
// most one of them.

#include <limits>

#include "base/format.hpp"
#include "server/store/db.hpp"
#include "server/store/retention.hpp"

namespace lf {

namespace {

constexpr int64_t kDayMillis = 24 * 3600 * 1000;
constexpr int64_t kRemovalDays = 90;
// Rows a purge batch deletes where an index finds the old rows...
constexpr int64_t kPurgeBatchRows = 1000;
// ...and rowids it looks at where none does.
constexpr int64_t kPurgeWindow = 2000;

// The time, in milliseconds since the epoch, that many days before now; any count is fine.
int64_t daysBefore(int64_t nowMillis, int64_t days) {
  return saturatingSub(nowMillis, saturatingMul(days, kDayMillis));
}

}  // namespace

Time removalsCut(Time now) {
  return Time::fromUnixMillis(daysBefore(now.unixMillis(), kRemovalDays));
}

std::vector<RetentionCut> retentionCuts(Time now, int64_t accessDays, int64_t auditDays) {
  int64_t nowMs = now.unixMillis();
  int64_t hour = now.unixSeconds() / 3600;
  int64_t minute = now.unixSeconds() / 60;
  std::vector<RetentionCut> cuts{{"dmarc_reports", "end_ts", daysBefore(nowMs, 90)}};
  if (accessDays > 0) {
    cuts.push_back({"access_log", "ts", daysBefore(nowMs, accessDays)});
  }
  if (auditDays > 0) {
    cuts.push_back({"audit_log", "ts", daysBefore(nowMs, auditDays)});
  }
  cuts.push_back({"traffic_hourly", "hour", hour - 744});
  cuts.push_back({"traffic_minutely", "minute", minute - 48 * 60});
  cuts.push_back({"traffic_sources", "hour", hour - 168});
  cuts.push_back({"alert_events", "ts", daysBefore(nowMs, 90)});
  return cuts;
}

void DB::addAudit(Time t, std::string_view orgID, std::string_view actor, std::string_view action,
                  std::string_view detail) {
  (void)writeBatch([&](sqlite::Conn& conn) -> Status {
    auto ins = conn.prepare(
        "INSERT INTO audit_log (ts, org_id, actor, action, detail) VALUES (?, ?, ?, ?, ?)");
    if (!ins) {
      return fail(ins.error());
    }
    if (auto bound = ins->bindAll(t.unixMillis(), orgID, actor, action, detail); !bound) {
      return bound;
    }
    return ins->run();
  });
}

// A batch is at most one request body (1 MiB), so it stays one transaction.
Status DB::addAccess(std::span<const model::LogEntry> entries) {
  if (entries.empty()) {
    return {};
  }
  return writeBatch([&](sqlite::Conn& conn) -> Status {
    auto tx = sqlite::Tx::begin(conn);
    if (!tx) {
      return fail(tx.error());
    }
    auto ins = conn.prepare(
        "INSERT INTO access_log (ts, org_id, mapping, remote, method, host, path, status, usr, "
        "result, bytes_in, bytes_out, ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins) {
      return fail(ins.error());
    }
    Time now = Time::now();
    for (const model::LogEntry& e : entries) {
      ins->reset();
      Time ts = e.Time.isZero() ? now : e.Time;
      if (auto st = ins->bindAll(ts.unixMillis(), std::string_view(e.OrgID),
                                 std::string_view(e.Mapping), std::string_view(e.Remote),
                                 std::string_view(e.Method), std::string_view(e.Host),
                                 std::string_view(e.Path), e.Status, std::string_view(e.User),
                                 std::string_view(e.Result), e.BytesIn, e.BytesOut, e.Millis);
          !st) {
        return st;
      }
      if (auto st = ins->run(); !st) {
        return st;
      }
    }
    return tx->commit();
  });
}

void DB::purge(int64_t accessDays, int64_t auditDays, const std::function<bool()>& stopping) {
  Time now = Time::now();
  for (const RetentionCut& cut : retentionCuts(now, accessDays, auditDays)) {
    // Only the access log has an index on its time.
    if (cut.table == "access_log") {
      purgeIndexed(cut.table, cut.column, cut.before, stopping);
    } else {
      purgeScanned(cut.table, cut.column, cut.before, stopping);
    }
  }
  purgeRemovals(removalsCut(now), stopping);
}

// The column has an index: each batch takes up to a fixed number of old rows through it.
void DB::purgeIndexed(std::string_view table, std::string_view column, int64_t before,
                      const std::function<bool()>& stopping) {
  std::string sql =
      format("DELETE FROM %s WHERE rowid IN (SELECT rowid FROM %s WHERE %s < ? LIMIT ?)", table,
             table, column);
  int64_t deleted = kPurgeBatchRows;
  while (deleted == kPurgeBatchRows && !stopping()) {
    auto done = writeBatch([&](sqlite::Conn& conn) -> Status {
      auto del = conn.prepare(sql);
      if (!del) {
        return fail(del.error());
      }
      if (auto bound = del->bindAll(before, kPurgeBatchRows); !bound) {
        return bound;
      }
      auto ran = del->run();
      deleted = conn.changes();
      return ran;
    });
    if (!done) {
      return;
    }
  }
}

// No index serves the column: each batch looks at a window of rowids, from the lowest to the
// highest, jumping over gaps, so every batch costs about the same however big the table.
void DB::purgeScanned(std::string_view table, std::string_view column, int64_t before,
                      const std::function<bool()>& stopping) {
  std::string first = format("SELECT min(rowid) FROM %s WHERE rowid >= ?", table);
  std::string del =
      format("DELETE FROM %s WHERE rowid >= ? AND rowid <= ? AND %s < ?", table, column);
  std::optional<int64_t> from = std::numeric_limits<int64_t>::min();
  while (from && !stopping()) {
    auto done = writeBatch([&](sqlite::Conn& conn) -> Status {
      auto low = conn.prepare(first);
      if (!low) {
        return fail(low.error());
      }
      if (auto bound = low->bindAll(*from); !bound) {
        return bound;
      }
      auto row = low->step();
      if (!row) {
        return fail(row.error());
      }
      if (!*row || low->isNull(0)) {
        from.reset();
        return {};
      }
      int64_t lo = low->int64(0);
      low->reset();
      int64_t hi = saturatingAdd(lo, kPurgeWindow - 1);
      auto window = conn.prepare(del);
      if (!window) {
        return fail(window.error());
      }
      if (auto bound = window->bindAll(lo, hi, before); !bound) {
        return bound;
      }
      if (hi == std::numeric_limits<int64_t>::max()) {
        from.reset();
      } else {
        from = hi + 1;
      }
      return window->run();
    });
    if (!done) {
      return;
    }
  }
}

}  // namespace lf

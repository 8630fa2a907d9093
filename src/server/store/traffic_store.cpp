/*
 * Adds a report's traffic to the hourly, minutely and per-source tables in one transaction.
 * addTrafficAt passes writeRows to writeBatch, and writeRows sends the counts of each row through
 * upsert with the matching statement. The statements add to what is stored, so writing the same
 * report twice counts it twice.
 */
#include "server/store/traffic_store.hpp"

#include "base/log.hpp"
#include "server/store/db.hpp"

namespace lf {

namespace {

// In the SET clause a bare column is the stored value and excluded holds the incoming one: 10
// stored and 5 arriving leave 15. SQLite rejects the statement unless a unique index or primary
// key covers the ON CONFLICT columns.
constexpr std::string_view kHourly =
    "INSERT INTO traffic_hourly (mapping, hour, conns, bytes_in, bytes_out) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (mapping, hour) DO UPDATE SET conns = conns + excluded.conns, "
    "bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out";
constexpr std::string_view kMinutely =
    "INSERT INTO traffic_minutely (mapping, minute, conns, bytes_in, bytes_out) "
    "VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (mapping, minute) DO UPDATE SET conns = conns + excluded.conns, "
    "bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out";
constexpr std::string_view kSources =
    "INSERT INTO traffic_sources (mapping, hour, ip, conns, bytes_in, bytes_out) "
    "VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (mapping, hour, ip) DO UPDATE SET conns = conns + excluded.conns, "
    "bytes_in = bytes_in + excluded.bytes_in, bytes_out = bytes_out + excluded.bytes_out";

}  // namespace

namespace {

// The arguments must come in the order of the statement's placeholders.
Status upsert(sqlite::Conn& conn, std::string_view sql, auto&&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    return fail(stmt.error());
  }
  if (auto bound = stmt->bindAll(std::forward<decltype(args)>(args)...); !bound) {
    return bound;
  }
  return stmt->run();
}

Status writeRows(sqlite::Conn& conn, std::span<const TrafficRow> rows, Time t) {
  // Both buckets derive from the same t, so they agree however long the write waits: second 7260
  // is hour 2 and minute 121.
  int64_t hour = t.unixSeconds() / 3600;
  int64_t minute = t.unixSeconds() / 60;
  auto tx = sqlite::Tx::begin(conn);
  if (!tx) {
    return fail(tx.error());
  }
  for (const TrafficRow& row : rows) {
    const model::Stat& s = *row.stat;
    // A failed upsert, here or below, returns before the commit at the end is reached.
    if (auto st = upsert(conn, kHourly, row.mapping, hour, s.Conns, s.BytesIn, s.BytesOut); !st) {
      return st;
    }
    if (auto st = upsert(conn, kMinutely, row.mapping, minute, s.Conns, s.BytesIn, s.BytesOut);
        !st) {
      return st;
    }
    for (const model::SourceStat& src : s.Sources) {
      if (auto st = upsert(conn, kSources, row.mapping, hour, std::string_view(src.IP), src.Conns,
                           src.BytesIn, src.BytesOut);
          !st) {
        return st;
      }
    }
  }
  return tx->commit();
}

}  // namespace

void DB::addTrafficAt(std::span<const TrafficRow> rows, Time t) {
  if (rows.empty()) {
    return;
  }
  if (auto written = writeBatch([&](sqlite::Conn& conn) { return writeRows(conn, rows, t); });
      !written) {
    // Nothing is returned to the caller, so a failed write shows up in the log.
    logf("traffic: %v", written.error());
  }
}

}  // namespace lf

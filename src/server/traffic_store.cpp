/*
 * Adds one traffic report to three bucketed tables, so that reports falling in the same bucket
 * accumulate in one row. One connection serves the whole report, and without one nothing is
 * written. The statements are not wrapped in a transaction here, so a later failure does not undo
 * rows already added.
 */
#include "server/traffic_store.hpp"

namespace lf {

namespace {

// excluded names the row that could not be inserted: a stored conns of 5 met by a report of 3
// becomes 8. The conflict clause needs a unique key on exactly these columns.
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

void addTrafficAt(DB& db, std::string_view mapping, int64_t conns, int64_t bytesIn,
                  int64_t bytesOut, std::span<const model::SourceStat> sources, Time t) {
  auto conn = db.sql().acquire();
  if (!conn) {
    return;
  }
  // Buckets are numbered from the Unix epoch: second 7325 falls in hour 2 and minute 122.
  int64_t hour = t.unixSeconds() / 3600;
  int64_t minute = t.unixSeconds() / 60;
  auto upsert = [&](std::string_view sql, auto&&... args) {
    auto stmt = (*conn)->prepare(sql);
    if (stmt && stmt->bindAll(std::forward<decltype(args)>(args)...)) {
      (void)stmt->run();
    }
  };
  upsert(kHourly, mapping, hour, conns, bytesIn, bytesOut);
  upsert(kMinutely, mapping, minute, conns, bytesIn, bytesOut);
  if (sources.empty()) {
    return;
  }
  auto stmt = (*conn)->prepare(kSources);
  if (!stmt) {
    return;
  }
  for (const model::SourceStat& s : sources) {
    if (stmt->bindAll(mapping, hour, std::string_view(s.IP), s.Conns, s.BytesIn, s.BytesOut)) {
      (void)stmt->run();
    }
    // One prepared statement serves all sources, so it is reset even after a failed bind or run,
    // before the next source is bound.
    stmt->reset();
  }
}

void addTraffic(DB& db, std::string_view mapping, int64_t conns, int64_t bytesIn, int64_t bytesOut,
                std::span<const model::SourceStat> sources) {
  addTrafficAt(db, mapping, conns, bytesIn, bytesOut, sources, Time::now());
}

}  // namespace lf

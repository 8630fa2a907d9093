// The traffic tables on PostgreSQL: the report upserts and the queries of alerts and the
// detail view. Sums run over exact numbers and come back as floating-point totals, like the
// events file's, and an upsert stops a counter at the end of the 64-bit range instead of
// failing the report.

#include "base/format.hpp"
#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "server/store/pg/pg_events.hpp"

namespace lf {

namespace {

// The added counts, held within the 64-bit range.
constexpr std::string_view kAddCounts =
    "conns = GREATEST(LEAST(t.conns::numeric + EXCLUDED.conns, 9223372036854775807), "
    "-9223372036854775808)::bigint, "
    "bytes_in = GREATEST(LEAST(t.bytes_in::numeric + EXCLUDED.bytes_in, 9223372036854775807), "
    "-9223372036854775808)::bigint, "
    "bytes_out = GREATEST(LEAST(t.bytes_out::numeric + EXCLUDED.bytes_out, 9223372036854775807), "
    "-9223372036854775808)::bigint";

// The alias t names the stored row, which kAddCounts adds to the new counts in EXCLUDED. The keys
// serve as both insert columns and conflict target, so the table needs a unique index on exactly
// those columns. The values must hold one placeholder per key and three more for the counts:
// "mapping, hour" takes five, "mapping, hour, ip" six.
std::string upsert(std::string_view table, std::string_view keys, std::string_view values) {
  return format(
      "INSERT INTO %s AS t (%s, conns, bytes_in, bytes_out) VALUES (%s) ON CONFLICT (%s) DO "
      "UPDATE SET %s",
      table, keys, values, keys, kAddCounts);
}

// The mapping identifiers as one JSON array, bound as a single parameter and opened in SQL:
// any number of them fits one statement.
std::string idList(std::span<const std::string> ids) {
  // Identifiers pass through pgText just as writeRows stores them; otherwise one that pgText
  // alters would never match its own rows.
  std::vector<std::string> clean;
  clean.reserve(ids.size());
  for (const std::string& id : ids) {
    clean.push_back(pgText(id));
  }
  return json::encode(clean);
}

// The parameter number is fixed, so a query that uses this must bind idList() first and number its
// own parameters from $2. An identifier listed twice does not count its rows twice, because IN
// only tests membership.
constexpr std::string_view kInList = "mapping IN (SELECT json_array_elements_text($1::json))";

// Adds all rows to the buckets of one time t, in one transaction that each failure leaves before
// the commit. Buckets are whole hours and minutes since the epoch: 7260 seconds falls in hour 2
// and minute 121. The three statements are built once, on the first call.
Status writeRows(pg::Conn& conn, std::span<const TrafficRow> rows, Time t) {
  static const std::string hourly = upsert("traffic_hourly", "mapping, hour", "$1, $2, $3, $4, $5");
  static const std::string minutely =
      upsert("traffic_minutely", "mapping, minute", "$1, $2, $3, $4, $5");
  static const std::string sources =
      upsert("traffic_sources", "mapping, hour, ip", "$1, $2, $3, $4, $5, $6");
  int64_t hour = t.unixSeconds() / 3600;
  int64_t minute = t.unixSeconds() / 60;
  auto tx = pg::Tx::begin(conn);
  if (!tx) {
    return fail(tx.error());
  }
  for (const TrafficRow& row : rows) {
    // The pointer is followed unchecked, so each row must come with a stat that outlives the call.
    const model::Stat& s = *row.stat;
    std::string mapping = pgText(row.mapping);
    if (auto st = conn.exec(hourly, {mapping, hour, s.Conns, s.BytesIn, s.BytesOut}); !st) {
      return fail(st.error());
    }
    if (auto st = conn.exec(minutely, {mapping, minute, s.Conns, s.BytesIn, s.BytesOut}); !st) {
      return fail(st.error());
    }
    // Sources are counted per hour only; the minute table has no breakdown by address.
    for (const model::SourceStat& src : s.Sources) {
      if (auto st = conn.exec(
              sources, {mapping, hour, pgText(src.IP), src.Conns, src.BytesIn, src.BytesOut});
          !st) {
        return fail(st.error());
      }
    }
  }
  return tx->commit();
}

void logFailure(std::string_view query, const Status& status) {
  if (!status) {
    logf("traffic %s: %v", query, status.error());
  }
}

}  // namespace

// A failure is only logged: the caller is not told, and nothing here keeps the counts for another
// try.
void PgEvents::addTrafficAt(std::span<const TrafficRow> rows, Time t) {
  if (rows.empty()) {
    return;
  }
  auto conn = pool_->borrow();
  Status written = conn ? writeRows(**conn, rows, t) : fail(conn.error());
  if (!written) {
    logf("traffic: %v", written.error());
  }
}

// Splits the minutes into two adjoining windows. With R for kRecentMinutes and H for
// kHistoryMinutes, the first sum covers minutes after m - R, and the second those after m - H - R
// up to and including m - R. The count and the lowest minute span both. An aggregate without GROUP
// BY gives one row even when nothing matches, so reading row 0 is in order; the count is then 0
// and the minimum NULL.
Result<RecentTraffic> PgEvents::recentTraffic(std::string_view mapping, Time now) {
  int64_t m = now.unixSeconds() / 60;
  auto rows = query(
      "SELECT count(*), min(minute), "
      "COALESCE(sum(CASE WHEN minute > $1 THEN bytes_in::numeric + bytes_out END), 0)::float8, "
      "COALESCE(sum(CASE WHEN minute <= $1 THEN bytes_in::numeric + bytes_out END), 0)::float8 "
      "FROM traffic_minutely WHERE mapping = $2 AND minute > $3",
      {m - kRecentMinutes, pgText(mapping), m - kHistoryMinutes - kRecentMinutes});
  if (!rows) {
    return fail(errorf("recent traffic of %s: %w", mapping, rows.error()));
  }
  return recentFromSums(m, rows->int64(0, 0), rows->int64(0, 1), pgReal(*rows, 0, 2),
                        pgReal(*rows, 0, 3));
}

// The hour counts from the epoch and is included whole. A mapping without rows gives 0, while a
// failed query gives an error, so a caller can tell no traffic from no answer.
Result<int64_t> PgEvents::bytesSince(std::string_view mapping, int64_t hour) {
  auto rows = query(
      "SELECT COALESCE(sum(bytes_in::numeric + bytes_out), 0)::float8 FROM traffic_hourly "
      "WHERE mapping = $1 AND hour >= $2",
      {pgText(mapping), hour});
  if (!rows) {
    return fail(errorf("bytes of %s since hour %d: %w", mapping, hour, rows.error()));
  }
  return trafficCounter(pgReal(*rows, 0, 0));
}

std::vector<TrafficPoint> PgEvents::trafficSeries(std::span<const std::string> mappings,
                                                  TrafficUnit unit, int64_t n, Time now) {
  // The zero points are the fallback as well: with no mappings, or after a failed query, they are
  // returned as they are, and buckets without traffic keep their zeros.
  std::vector<TrafficPoint> points = zeroSeries(unit, n, now);
  if (mappings.empty() || points.empty()) {
    return points;
  }
  bool minutes = unit == TrafficUnit::Minute;
  std::string_view bucket = minutes ? "minute" : "hour";
  int64_t current = now.unixSeconds() / (minutes ? 60 : 3600);
  // The current, still filling bucket is the last of the n. With current 1000 and n 24 the start
  // is 977, so bucket 977 lands at index 0 and bucket 1000 at index 23.
  int64_t start = current - n + 1;
  auto rows = query(format("SELECT %s, sum(conns)::float8, sum(bytes_in)::float8, "
                           "sum(bytes_out)::float8 FROM %s WHERE %s AND %s BETWEEN $2 AND $3 "
                           "GROUP BY %s ORDER BY %s",
                           bucket, minutes ? "traffic_minutely" : "traffic_hourly", kInList, bucket,
                           bucket, bucket),
                    {idList(mappings), start, current});
  logFailure("series", rows ? Status() : fail(rows.error()));
  if (!rows) {
    return points;
  }
  for (int r = 0; r < rows->size(); ++r) {
    int64_t index = rows->int64(r, 0) - start;
    if (index < 0 || index >= n) {
      continue;
    }
    TrafficPoint& p = points[static_cast<size_t>(index)];
    p.Conns = trafficCounter(pgReal(*rows, r, 1));
    p.BytesIn = trafficCounter(pgReal(*rows, r, 2));
    p.BytesOut = trafficCounter(pgReal(*rows, r, 3));
  }
  return points;
}

std::vector<TrafficSource> PgEvents::topSources(std::span<const std::string> mappings,
                                                int64_t hours, int64_t limit, Time now) {
  std::vector<TrafficSource> out;
  if (mappings.empty()) {
    return out;
  }
  // The running hour counts as one of the hours: at hour 1000, 24 hours start at 977, and 1 hour
  // means the current one alone.
  int64_t from = now.unixSeconds() / 3600 - hours + 1;
  // Addresses in byte order, as the events file compares them.
  auto rows = query(format("SELECT ip, sum(conns)::float8, sum(bytes_in)::float8, "
                           "sum(bytes_out)::float8 FROM traffic_sources WHERE %s AND hour >= $2 "
                           "GROUP BY ip ORDER BY sum(bytes_in)::float8 + sum(bytes_out)::float8 "
                           "DESC, sum(conns)::float8 DESC, ip COLLATE \"C\" ASC LIMIT $3",
                           kInList),
                    {idList(mappings), from, limit});
  logFailure("sources", rows ? Status() : fail(rows.error()));
  if (!rows) {
    return out;
  }
  for (int r = 0; r < rows->size(); ++r) {
    out.push_back({rows->text(r, 0), trafficCounter(pgReal(*rows, r, 1)),
                   trafficCounter(pgReal(*rows, r, 2)), trafficCounter(pgReal(*rows, r, 3))});
  }
  return out;
}

// Gives each mapping a row of n hourly byte totals, oldest first, with zeros where nothing was
// stored or the query failed.
std::map<std::string, std::vector<int64_t>> PgEvents::trafficHistory(
    std::span<const std::string> mappings, int64_t hours, Time now) {
  int64_t n = historyHours(hours);
  std::map<std::string, std::vector<int64_t>> out = zeroHistory(mappings, n);
  if (mappings.empty()) {
    return out;
  }
  // The base is the hour just before the first slot. With n 24 at hour 1000 it is 976, so hour 977
  // goes to index 0 and hour 1000 to index 23.
  int64_t base = now.unixSeconds() / 3600 - n;
  auto rows = query(format("SELECT mapping, hour, sum(bytes_in::numeric + bytes_out)::float8 "
                           "FROM traffic_hourly WHERE %s AND hour > $2 GROUP BY mapping, hour "
                           "ORDER BY mapping, hour",
                           kInList),
                    {idList(mappings), base});
  logFailure("history", rows ? Status() : fail(rows.error()));
  if (!rows) {
    return out;
  }
  for (int r = 0; r < rows->size(); ++r) {
    auto it = out.find(rows->text(r, 0));
    int64_t index = rows->int64(r, 1) - base - 1;
    // The query has no upper bound, so a row stored for an hour after now gives an index of n or
    // more and would write past the vector.
    if (it == out.end() || index < 0 || index >= n) {
      continue;
    }
    it->second[static_cast<size_t>(index)] = trafficCounter(pgReal(*rows, r, 2));
  }
  return out;
}

}  // namespace lf

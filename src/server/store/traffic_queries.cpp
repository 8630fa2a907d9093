/*
 * Turns stored traffic rows into recent totals, series, histories and rankings. The free functions
 * do the arithmetic that needs no database, and the DB methods run a query through eachRow and
 * pass its results to them. Buckets are numbered in whole minutes or hours since the Unix epoch.
 * recentTraffic and bytesSince return a failed read to their caller, while trafficSeries,
 * topSources and trafficHistory log it and give back zeros or an empty list.
 */
#include "server/store/traffic_queries.hpp"

#include <limits>

#include "base/format.hpp"
#include "base/log.hpp"
#include "server/store/table_query.hpp"

namespace lf {

namespace {

constexpr int64_t kMaxHistoryHours = 720;
constexpr int64_t kDefaultHistoryHours = 24;

// The mapping identifiers as one JSON array, bound as a single parameter and opened in SQL
// with json_each: any number of them fits one statement.
std::string idList(std::span<const std::string> ids) {
  return json::encode(std::vector<std::string>(ids.begin(), ids.end()));
}

void logFailure(std::string_view query, const Status& status) {
  if (!status) {
    logf("traffic %s: %v", query, status.error());
  }
}

}  // namespace

int64_t trafficCounter(double total) {
  // Written as a negation so that NaN, for which the comparison is false, also becomes 0.
  if (!(total > 0)) {
    return 0;
  }
  // As a double this literal rounds to 2^63, one past the largest int64_t. Casting a value that
  // large is undefined, so it has to be caught before the cast.
  if (total >= 9223372036854775807.0) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(total);
}

RecentTraffic recentFromSums(int64_t m, int64_t rows, int64_t first, double recent,
                             double earlier) {
  RecentTraffic out;
  if (rows == 0) {
    return out;
  }
  out.Recent = trafficCounter(recent);
  // The minute buckets from the first one stored up to m-5 inclusive.
  int64_t history = std::min(m - first - (kRecentMinutes - 1), kHistoryMinutes);
  // With m = 1000 and first = 980 the history is 1000 - 980 - 4 = 16 minutes, and 3200 earlier
  // bytes give 3200 / 16 * 5 = 1000 as Usual. Minutes without a row count as quiet ones. A first
  // minute inside the recent window gives 0 or less, which must not become the divisor.
  if (history >= 1) {
    out.HistoryMinutes = history;
    out.Usual = earlier / static_cast<double>(history) * static_cast<double>(kRecentMinutes);
  }
  return out;
}

std::vector<TrafficPoint> zeroSeries(TrafficUnit unit, int64_t n, Time now) {
  int64_t size = unit == TrafficUnit::Minute ? 60 : 3600;
  // The bucket of now comes last: 3 hours at second 7300 give 7300 / 3600 = 2, so start is 0 and
  // the points are 0, 3600 and 7200.
  int64_t start = now.unixSeconds() / size - n + 1;
  std::vector<TrafficPoint> points(static_cast<size_t>(std::max<int64_t>(n, 0)));
  for (size_t i = 0; i < points.size(); ++i) {
    points[i].T = (start + static_cast<int64_t>(i)) * size;
  }
  return points;
}

int64_t historyHours(int64_t hours) {
  return hours >= 1 && hours <= kMaxHistoryHours ? hours : kDefaultHistoryHours;
}

std::map<std::string, std::vector<int64_t>> zeroHistory(std::span<const std::string> mappings,
                                                        int64_t n) {
  std::map<std::string, std::vector<int64_t>> out;
  for (const std::string& id : mappings) {
    // A repeated identifier resets the same entry. n must not be negative, since the cast would
    // make it an enormous length.
    out[id].assign(static_cast<size_t>(n), 0);
  }
  return out;
}

Result<RecentTraffic> DB::recentTraffic(std::string_view mapping, Time now) {
  int64_t m = now.unixSeconds() / 60;
  int64_t rows = 0;
  int64_t first = 0;
  double recent = 0;
  double earlier = 0;
  // An aggregate without GROUP BY yields one row even when nothing matches, so rows then reads 0.
  // With m = 1000, ?1 is 995 and ?3 is 635: minutes 636 to 995 are the 360 of history, and later
  // ones are recent.
  auto read = eachRow(
      *this,
      "SELECT count(*), min(minute), total(CASE WHEN minute > ?1 THEN bytes_in + bytes_out END), "
      "total(CASE WHEN minute <= ?1 THEN bytes_in + bytes_out END) FROM traffic_minutely "
      "WHERE mapping = ?2 AND minute > ?3",
      [&](const sqlite::Stmt& s) {
        rows = s.int64(0);
        first = s.int64(1);
        recent = s.real(2);
        earlier = s.real(3);
      },
      m - kRecentMinutes, mapping, m - kHistoryMinutes - kRecentMinutes);
  if (!read) {
    return fail(errorf("recent traffic of %s: %w", mapping, read.error()));
  }
  return recentFromSums(m, rows, first, recent, earlier);
}

Result<int64_t> DB::bytesSince(std::string_view mapping, int64_t hour) {
  double total = 0;
  auto read = eachRow(
      *this,
      "SELECT total(bytes_in + bytes_out) FROM traffic_hourly WHERE mapping = ? AND hour >= ?",
      [&](const sqlite::Stmt& s) { total = s.real(0); }, mapping, hour);
  if (!read) {
    return fail(errorf("bytes of %s since hour %d: %w", mapping, hour, read.error()));
  }
  return trafficCounter(total);
}

std::string byteText(int64_t bytes) {
  if (bytes < 1024) {
    return format("%d B", bytes);
  }
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t divisions = 0;
  // Smaller values have already returned, so the loop runs at least once and divisions - 1 is a
  // valid index. It stops after four divisions, so 2^50 bytes read 1024.0 TB.
  while (value >= 1024 && divisions < std::size(kUnits)) {
    value /= 1024;
    ++divisions;
  }
  return format("%.1f %s", value, kUnits[divisions - 1]);
}

std::vector<TrafficPoint> DB::trafficSeries(std::span<const std::string> mappings, TrafficUnit unit,
                                            int64_t n, Time now) {
  bool minutes = unit == TrafficUnit::Minute;
  int64_t current = now.unixSeconds() / (minutes ? 60 : 3600);
  int64_t start = current - n + 1;
  std::vector<TrafficPoint> points = zeroSeries(unit, n, now);
  if (mappings.empty() || points.empty()) {
    return points;
  }
  // SQL parameters cannot stand for table or column names, so those are formatted in from fixed
  // choices and the values are bound.
  std::string sql = format(
      "SELECT %s, total(conns), total(bytes_in), total(bytes_out) FROM %s "
      "WHERE mapping IN (SELECT value FROM json_each(?)) AND %s BETWEEN ? AND ? GROUP BY %s",
      minutes ? "minute" : "hour", minutes ? "traffic_minutely" : "traffic_hourly",
      minutes ? "minute" : "hour", minutes ? "minute" : "hour");
  // Rows go into a copy, so a read that fails midway can still return points with its zeros
  // intact.
  std::vector<TrafficPoint> summed = points;
  auto read = eachRow(
      *this, sql,
      [&](const sqlite::Stmt& s) {
        int64_t index = s.int64(0) - start;
        if (index < 0 || index >= n) {
          return;
        }
        // SQL has already added up the mappings, so a bucket has one row and assignment is enough.
        TrafficPoint& p = summed[static_cast<size_t>(index)];
        p.Conns = trafficCounter(s.real(1));
        p.BytesIn = trafficCounter(s.real(2));
        p.BytesOut = trafficCounter(s.real(3));
      },
      idList(mappings), start, current);
  logFailure("series", read);
  return read ? summed : points;
}

std::vector<TrafficSource> DB::topSources(std::span<const std::string> mappings, int64_t hours,
                                          int64_t limit, Time now) {
  std::vector<TrafficSource> out;
  if (mappings.empty()) {
    return out;
  }
  // The current, unfinished hour is one of the hours: 24 of them at hour 1000 start at 977.
  int64_t from = now.unixSeconds() / 3600 - hours + 1;
  auto read = eachRow(
      *this,
      "SELECT ip, total(conns) AS c, total(bytes_in) AS i, total(bytes_out) AS o "
      "FROM traffic_sources WHERE mapping IN (SELECT value FROM json_each(?)) AND hour >= ? "
      "GROUP BY ip ORDER BY i + o DESC, c DESC, ip ASC LIMIT ?",
      [&](const sqlite::Stmt& s) {
        out.push_back({s.text(0), trafficCounter(s.real(1)), trafficCounter(s.real(2)),
                       trafficCounter(s.real(3))});
      },
      idList(mappings), from, limit);
  logFailure("sources", read);
  if (!read) {
    // A partial ranking would look like a complete one, so rows read before the failure are
    // dropped.
    out.clear();
  }
  return out;
}

std::map<std::string, std::vector<int64_t>> DB::trafficHistory(
    std::span<const std::string> mappings, int64_t hours, Time now) {
  int64_t n = historyHours(hours);
  std::map<std::string, std::vector<int64_t>> out = zeroHistory(mappings, n);
  if (mappings.empty()) {
    return out;
  }
  // The hour just before the window: at hour 1000 with n = 24 it is 976, so hour 977 gets index 0
  // and hour 1000 index 23.
  int64_t base = now.unixSeconds() / 3600 - n;
  std::map<std::string, std::vector<int64_t>> filled = out;
  auto read = eachRow(
      *this,
      "SELECT mapping, hour, total(bytes_in + bytes_out) FROM traffic_hourly "
      "WHERE hour > ? AND mapping IN (SELECT value FROM json_each(?)) GROUP BY mapping, hour",
      [&](const sqlite::Stmt& s) {
        auto it = filled.find(s.text(0));
        int64_t index = s.int64(1) - base - 1;
        // The SQL sets no upper bound, so hours later than the current one are dropped here.
        if (it == filled.end() || index < 0 || index >= n) {
          return;
        }
        it->second[static_cast<size_t>(index)] = trafficCounter(s.real(2));
      },
      base, idList(mappings));
  logFailure("history", read);
  return read ? filled : out;
}

}  // namespace lf

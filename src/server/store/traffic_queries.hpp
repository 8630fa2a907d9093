#pragma once
// What the traffic queries of the event store give back: recent traffic against its usual
// level (for traffic alerts), series and top sources (for the detail view). Counters are summed
// as the database's floating-point totals and brought back into the 64-bit range, so rows that
// an edge pushed near the top of that range cannot make a query fail.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/time.hpp"

namespace lf {

// What recentTraffic found for one mapping at one minute m.
struct RecentTraffic {
  int64_t Recent = 0;          // bytes in and out of minutes m-4 to m
  int64_t HistoryMinutes = 0;  // minutes of earlier history, from the first stored up to m-5
  double Usual = 0;            // bytes per 5 minutes over that history; 0 without history
};

// 1023 -> "1023 B", 1536 -> "1.5 KB", up to TB.
std::string byteText(int64_t bytes);

// One bucket of a series; T is the bucket's start in Unix seconds.
struct TrafficPoint {
  int64_t T = 0;
  int64_t Conns = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
};

constexpr auto fieldsOf(const TrafficPoint*) {
  return std::tuple{json::field("t", &TrafficPoint::T), json::field("conns", &TrafficPoint::Conns),
                    json::field("bytesIn", &TrafficPoint::BytesIn),
                    json::field("bytesOut", &TrafficPoint::BytesOut)};
}

struct TrafficSource {
  std::string IP;
  int64_t Conns = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
};

constexpr auto fieldsOf(const TrafficSource*) {
  return std::tuple{json::field("ip", &TrafficSource::IP),
                    json::field("conns", &TrafficSource::Conns),
                    json::field("bytesIn", &TrafficSource::BytesIn),
                    json::field("bytesOut", &TrafficSource::BytesOut)};
}

enum class TrafficUnit { Minute, Hour };

// What each backend's traffic queries share: the windows, and the figures made from its sums.
inline constexpr int64_t kRecentMinutes = 5;
inline constexpr int64_t kHistoryMinutes = 360;
// A database total (a sum kept as a floating-point number) as a counter: never below zero,
// never beyond the 64-bit range.
int64_t trafficCounter(double total);
// recentTraffic at minute m from the rows of its window: how many, the first minute, the bytes
// of the recent minutes and of the earlier ones.
RecentTraffic recentFromSums(int64_t m, int64_t rows, int64_t first, double recent, double earlier);
// The zero points of a series of n buckets ending with the one of `now`, oldest first.
std::vector<TrafficPoint> zeroSeries(TrafficUnit unit, int64_t n, Time now);
// The hours of a history: outside 1 to 720, 24.
int64_t historyHours(int64_t hours);
// Each mapping's history of n hours, every hour at zero.
std::map<std::string, std::vector<int64_t>> zeroHistory(std::span<const std::string> mappings,
                                                        int64_t n);

}  // namespace lf

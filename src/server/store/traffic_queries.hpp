#pragma once
// What the traffic queries of the event store give back: recent traffic against its usual
// level (for traffic alerts), series and top sources (for the detail view). Counters are summed
// as the database's floating-point totals and brought back into the 64-bit range, so rows that
// an edge pushed near the top of that range cannot make a query fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"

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

}  // namespace lf

// The traffic queries against a real store: rows recorded the way edge reports record them, at
// chosen times, and read back by the queries that traffic alerts and the dashboard ask.

#include <gtest/gtest.h>

#include <limits>

#include "api/backends.hpp"
#include "api/harness.hpp"
#include "server/core/server.hpp"
#include "server/store/traffic_queries.hpp"
#include "server/store/traffic_store.hpp"

namespace lf::test {
namespace {

// A moment 30 seconds into a minute; its minute and hour buckets.
const Time kNow = Time::fromUnix(1'800'000'030);
// kNow is 30 seconds past 1,800,000,000, so kMinute is 30,000,000 and kHour is 500,000. As 500,000
// * 60 = 30,000,000, kMinute is the first minute of kHour, and the minute before it already
// belongs to kHour - 1.
const int64_t kMinute = kNow.unixSeconds() / 60;
const int64_t kHour = kNow.unixSeconds() / 3600;

// One call counts as one connection. The row only points to the local stat, which has to live
// until addTrafficAt returns.
void record(EventStore& events, const std::string& mapping, int64_t bytesIn, int64_t bytesOut,
            Time t, std::vector<model::SourceStat> sources = {}) {
  model::Stat stat{1, bytesIn, bytesOut, std::move(sources)};
  TrafficRow row{mapping, &stat};
  events.addTrafficAt(std::span(&row, 1), t);
}

// GoogleTest builds a new fixture for each test, so the backend picked by GetParam() is not shared
// between tests.
struct TrafficQueries : ::testing::TestWithParam<BackendKind> {
  Backend backend{GetParam()};
};

// Seven seconds past the boundary, so the store has to round the time down to find its bucket.
Time atMinute(int64_t minute) { return Time::fromUnix(minute * 60 + 7); }
Time atHour(int64_t hour) { return Time::fromUnix(hour * 3600 + 7); }

// The fields of want are Recent, HistoryMinutes and Usual. Recent covers the minutes 0 to 4 before
// now, the history runs from the oldest row up to minute 5, and Usual is the history's average
// scaled to five minutes: 6000 bytes over 60 minutes give 6000 / 60 * 5 = 500.
struct RecentCase {
  std::string name;
  std::vector<std::pair<int64_t, int64_t>> rows;  // minutes before now, bytes
  RecentTraffic want;
};

TEST_P(TrafficQueries, RecentTrafficAgainstItsHistory) {
  // 400 minutes reach past the 365 that count, 5 recent ones and 360 of history, so this case
  // shows the cut.
  std::vector<std::pair<int64_t, int64_t>> sixHours;
  for (int64_t ago = 0; ago < 400; ++ago) {
    sixHours.emplace_back(ago, 100);
  }
  std::vector<RecentCase> cases = {
      {"nothing stored", {}, {0, 0, 0}},
      {"first row 3 minutes old", {{3, 700}, {0, 300}}, {1000, 0, 0}},
      {"first row 4 minutes old is still recent", {{4, 700}}, {700, 0, 0}},
      {"first row 5 minutes old is one minute of history", {{5, 40}, {0, 9}}, {9, 1, 200}},
      {"an hour of history", {{64, 6000}, {1, 1000}}, {1000, 60, 500}},
      {"six hours and more count 360 minutes", sixHours, {500, 360, 500}},
      {"rows older than 364 minutes are not looked at", {{365, 5000}, {0, 1}}, {1, 0, 0}},
  };
  for (const RecentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and store for each case, since rows left by the case before would add to its
    // sums.
    TestServer ts(Backend(GetParam()).options());
    EventStore& events = ts.server().events();
    for (auto [ago, bytes] : c.rows) {
      // The halves may differ by one, as 9 splits into 4 and 5. The wanted sums hold only when
      // both directions count.
      record(events, "m1", bytes / 2, bytes - bytes / 2, atMinute(kMinute - ago));
    }
    // Minute 100 lies inside the history window: counted for m1, it would turn "nothing stored"
    // into 96 minutes of history.
    record(events, "m2", 1'000'000, 0, atMinute(kMinute - 100));  // another mapping's traffic
    auto got = events.recentTraffic("m1", kNow);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Recent, c.want.Recent);
    EXPECT_EQ(got->HistoryMinutes, c.want.HistoryMinutes);
    EXPECT_DOUBLE_EQ(got->Usual, c.want.Usual);
  }
}

TEST_P(TrafficQueries, BytesSinceAnHour) {
  TestServer ts(backend.options());
  EventStore& events = ts.server().events();
  record(events, "m1", 1, 2, atHour(kHour - 2));
  record(events, "m1", 10, 20, atHour(kHour - 1));
  record(events, "m1", 100, 200, atHour(kHour));
  // Half an hour later is still the same hour bucket, so kHour holds 300 + 3000 = 3300 bytes.
  record(events, "m1", 1000, 2000, atHour(kHour).add(std::chrono::minutes(30)));
  record(events, "m2", 5000, 5000, atHour(kHour));

  // The bound is an hour bucket, not a time in seconds, and is itself included: from kHour - 1 the
  // sum is 30 + 300 + 3000 = 3330.
  struct Case {
    int64_t from;
    int64_t want;
  };
  for (Case c :
       {Case{kHour - 2, 3333}, Case{kHour - 1, 3330}, Case{kHour, 3300}, Case{kHour + 1, 0}}) {
    auto got = events.bytesSince("m1", c.from);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << "from hour " << c.from - kHour;
  }
  // A mapping without rows gives a sum of 0, not an error.
  auto none = events.bytesSince("unknown", kHour - 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// Counters an edge pushed to the top of the 64-bit range make the sums stop there instead of
// failing the query.
TEST_P(TrafficQueries, HugeCountersSaturate) {
  TestServer ts(backend.options());
  EventStore& events = ts.server().events();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // In plus out of this one record already passes kMax.
  record(events, "m1", kMax, kMax, atMinute(kMinute));
  // Falls in the same minute as the record before, so adding up the counters of the two passes the
  // range as well.
  record(events, "m1", kMax, 1, atMinute(kMinute));
  auto since = events.bytesSince("m1", kHour);
  ASSERT_TRUE(since) << since.error().message();
  EXPECT_EQ(*since, kMax);
  auto recent = events.recentTraffic("m1", kNow);
  ASSERT_TRUE(recent) << recent.error().message();
  EXPECT_EQ(recent->Recent, kMax);
}

TEST_P(TrafficQueries, SeriesCoverTheirWindowOldestFirst) {
  TestServer ts(backend.options());
  EventStore& events = ts.server().events();
  record(events, "m1", 1, 2, atMinute(kMinute));
  record(events, "m1", 10, 20, atMinute(kMinute));  // the same minute: one row, added up
  record(events, "m2", 100, 200, atMinute(kMinute));
  record(events, "m1", 5, 5, atMinute(kMinute - 59));
  record(events, "m1", 7, 7, atMinute(kMinute - 60));  // just outside the hour of minutes
  record(events, "m3", 9, 9, atMinute(kMinute));       // not asked for

  std::vector<std::string> ids = {"m1", "m2"};
  // Minutes without traffic are filled with zero points, so the series has 60 points whatever was
  // stored, from kMinute - 59 to kMinute.
  std::vector<TrafficPoint> minutes = events.trafficSeries(ids, TrafficUnit::Minute, 60, kNow);
  ASSERT_EQ(minutes.size(), 60u);
  EXPECT_EQ(minutes.front().T, (kMinute - 59) * 60);
  EXPECT_EQ(minutes.back().T, kMinute * 60);
  // Three records of one connection each: two of m1 and one of m2.
  EXPECT_EQ(minutes.back().Conns, 3);
  EXPECT_EQ(minutes.back().BytesIn, 111);
  EXPECT_EQ(minutes.back().BytesOut, 222);
  EXPECT_EQ(minutes.front().BytesIn, 5);
  int64_t bytes = 0;
  for (const TrafficPoint& p : minutes) {
    bytes += p.BytesIn + p.BytesOut;
  }
  // The current minute gives 3 + 30 + 300 = 333 and the oldest one 10; the 14 bytes recorded at
  // kMinute - 60 stay out.
  EXPECT_EQ(bytes, 333 + 10) << "only the 60 minutes up to now count";

  std::vector<TrafficPoint> hours = events.trafficSeries(ids, TrafficUnit::Hour, 24, kNow);
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours.back().T, kHour * 3600);
  EXPECT_EQ(hours.front().T, (kHour - 23) * 3600);
  int64_t hourBytes = 0;
  for (const TrafficPoint& p : hours) {
    hourBytes += p.BytesIn + p.BytesOut;
  }
  // The 14 bytes left out above fall in hour kHour - 1, which the 24 hours cover.
  EXPECT_EQ(hourBytes, 333 + 10 + 14);

  // An empty list of ids selects no traffic rather than all of it, and the series still keeps its
  // full length.
  std::vector<TrafficPoint> none = events.trafficSeries({}, TrafficUnit::Hour, 24, kNow);
  ASSERT_EQ(none.size(), 24u);
  EXPECT_EQ(none.back().T, kHour * 3600);
  EXPECT_EQ(none.back().BytesIn, 0);
}

TEST_P(TrafficQueries, TopSourcesOrderAndWindow) {
  TestServer ts(backend.options());
  EventStore& events = ts.server().events();
  auto src = [](std::string ip, int64_t conns, int64_t in, int64_t out) {
    return model::SourceStat{std::move(ip), conns, in, out};
  };
  // The mapping's own counters are 0, so the ranking below can only come from the counters of the
  // sources.
  record(events, "m1", 0, 0, atHour(kHour),
         {src("198.51.100.9", 1, 50, 50), src("203.0.113.2", 2, 60, 40),
          src("203.0.113.1", 2, 100, 0), src("2001:db8::1", 1, 10, 0)});
  record(events, "m2", 0, 0, atHour(kHour), {src("2001:db8::1", 1, 500, 0)});
  record(events, "m1", 0, 0, atHour(kHour - 1), {src("192.0.2.77", 1, 1000, 0)});

  // Turns a source into "address connections bytes", with both directions added, so that one
  // comparison covers order and values.
  auto ips = [](const std::vector<TrafficSource>& list) {
    std::vector<std::string> out;
    for (const TrafficSource& s : list) {
      out.push_back(s.IP + " " + std::to_string(s.Conns) + " " +
                    std::to_string(s.BytesIn + s.BytesOut));
    }
    return out;
  };
  std::vector<std::string> both = {"m1", "m2"};
  EXPECT_EQ(ips(events.topSources(both, 1, 10, kNow)),
            (std::vector<std::string>{"2001:db8::1 2 510", "203.0.113.1 2 100", "203.0.113.2 2 100",
                                      "198.51.100.9 1 100"}));
  // Two hours take in kHour - 1 as well, and the limit of 2 applies after the ranking.
  EXPECT_EQ(ips(events.topSources(both, 2, 2, kNow)),
            (std::vector<std::string>{"192.0.2.77 1 1000", "2001:db8::1 2 510"}));
  std::vector<std::string> one = {"m2"};
  EXPECT_EQ(ips(events.topSources(one, 1, 10, kNow)),
            (std::vector<std::string>{"2001:db8::1 1 500"}));
  EXPECT_TRUE(events.topSources({}, 24, 10, kNow).empty());
}

TEST_P(TrafficQueries, HistoryPerMappingAndHour) {
  TestServer ts(backend.options());
  EventStore& events = ts.server().events();
  record(events, "m1", 1, 1, atHour(kHour - 2));
  record(events, "m1", 2, 2, atHour(kHour));
  record(events, "m2", 3, 3, atHour(kHour - 1));
  record(events, "m1", 50, 50, atHour(kHour - 3));  // before the window

  std::vector<std::string> ids = {"m1", "m2", "quiet"};
  auto history = events.trafficHistory(ids, 3, kNow);
  // Oldest hour first, both directions added: 1 + 1 in kHour - 2, nothing in kHour - 1, 2 + 2 in
  // kHour.
  EXPECT_EQ(history["m1"], (std::vector<int64_t>{2, 0, 4}));
  EXPECT_EQ(history["m2"], (std::vector<int64_t>{0, 6, 0}));
  EXPECT_EQ(history["quiet"], (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(history.size(), 3u);
  // Hours outside 1 to 720 fall back to 24 instead of failing.
  for (int64_t hours : {0, -5, 721}) {
    auto fallback = events.trafficHistory(ids, hours, kNow);
    ASSERT_EQ(fallback["m1"].size(), 24u) << hours;
    EXPECT_EQ(fallback["m1"].back(), 4);
    // Index 23 is kHour, so 21 is kHour - 2 with its 2 bytes and 20 is kHour - 3 with 50 + 50.
    EXPECT_EQ(fallback["m1"][21], 2);
    EXPECT_EQ(fallback["m1"][20], 100);
  }
}

TEST(TrafficText, ByteText) {
  // The unit is chosen before rounding: 1048575 is below 1 MB and prints as 1024.0 KB. TB is the
  // largest unit, so 2^50 bytes stay 1024.0 TB.
  std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {10485760, "10.0 MB"},
      {int64_t{1} << 30, "1.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1024.0 TB"},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(byteText(bytes), want) << bytes;
  }
}

// Runs the TEST_P cases once for each entry of kBackends; ByteText needs no store and runs once.
INSTANTIATE_TEST_SUITE_P(Backends, TrafficQueries, kBackends, backendName);

}  // namespace
}  // namespace lf::test

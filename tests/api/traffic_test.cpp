// The traffic routes of an organization against the real server: running totals, the hourly
// history with its "hours" parameter, and the detail view with its ranges, totals, peak and
// sources. Rows are recorded at the current time the way edge reports record them.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/backends.hpp"
#include "api/fixtures.hpp"
#include "server/store/traffic_store.hpp"

namespace lf::test {
namespace {

// The order of the bases matters: OnBackend is built first because the server in TwoOrgs starts
// from the backend's options, and it is destroyed last, after that server. The mappings m1 and m2
// belong to org, far to other, so traffic of far in an answer for org means the organizations are
// mixed up.
struct TrafficNet : OnBackend, TwoOrgs {
  std::string m1 = "0000000000m1", m2 = "0000000000m2", far = "0000000000m3";

  explicit TrafficNet(BackendKind kind)
      : OnBackend{Backend(kind)}, TwoOrgs{TestServer(backend.options())} {
    changeState(ts, [&](state& st) {
      st.Mappings.push_back(mapping(m1, org, "web"));
      st.Mappings.push_back(mapping(m2, org, "ssh"));
      st.Mappings.push_back(mapping(far, other, "theirs"));
    });
  }
  static model::Mapping mapping(const std::string& id, const std::string& orgID,
                                const std::string& name) {
    model::Mapping m;
    m.ID = id;
    m.OrgID = orgID;
    m.Name = name;
    return m;
  }
  // No time is passed, so the row lands in the bucket of the real clock; checks on the newest
  // bucket therefore run inside inOneBucket. The row points to the local stat, which lives until
  // addTraffic returns.
  void record(const std::string& id, int64_t conns, int64_t in, int64_t out,
              std::vector<model::SourceStat> sources = {}) {
    model::Stat stat{conns, in, out, std::move(sources)};
    TrafficRow row{id, &stat};
    ts.server().events().addTraffic(std::span(&row, 1));
  }
  // Calls as the administrator for either organization; without an orgID the path is that of org.
  // A wrong status is reported with the body, and the body is parsed all the same.
  json::Value get(const std::string& rest, long status = 200, const std::string& orgID = "") {
    Reply r = ts.call("GET", path(rest, orgID), "", admin);
    EXPECT_EQ(r.status, status) << rest << ": " << r.body;
    return r.json();
  }
};

struct Traffic : ::testing::TestWithParam<BackendKind> {};

// Runs the check again when the clock crossed a bucket of that many seconds while it ran.
template <class F>
void inOneBucket(int64_t seconds, F&& check) {
  // The check gets the number of the bucket read before it ran and returns whether the newest
  // bucket was as wanted. After a false result it is repeated only if the clock has meanwhile
  // moved to another bucket, and at most three times in all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t before = Time::now().unixSeconds() / seconds;
    bool ok = check(before);
    if (ok || Time::now().unixSeconds() / seconds == before) {
      return;
    }
  }
}

TEST_P(Traffic, StatsShowTheTotalsOfTheOrganizationsMappings) {
  TrafficNet t(GetParam());
  // Writes the running totals straight into the state, as connections, bytes in and bytes out. The
  // mapping m2 gets none, and the answer then has no entry for it.
  changeState(t.ts, [&](state& st) {
    st.Totals[t.m1] = Total{3, 40, 500};
    st.Totals[t.far] = Total{1, 1, 1};
  });
  // Comparing the serialized text fixes the names and the order of the keys as well as the values.
  EXPECT_EQ(boost::json::serialize(t.get("/stats")),
            R"({"0000000000m1":{"conns":3,"bytesIn":40,"bytesOut":500}})");
  EXPECT_EQ(boost::json::serialize(t.get("/stats", 200, t.other)),
            R"({"0000000000m3":{"conns":1,"bytesIn":1,"bytesOut":1}})");
}

TEST_P(Traffic, HistoryPerMappingWithItsHours) {
  TrafficNet t(GetParam());
  // The history gives one number for each hour, in and out together: 5 + 6 = 11 for m1. The 200
  // bytes of far belong to the other organization.
  t.record(t.m1, 1, 5, 6);
  t.record(t.far, 1, 100, 100);
  struct Case {
    std::string hours;
    size_t n;
  };
  // Missing, unreadable and out-of-range hours fall back to 24 with status 200; 720 is the largest
  // value taken as given and 721 the first that is not.
  for (Case c : {Case{"", 24}, Case{"0", 24}, Case{"721", 24}, Case{"-1", 24}, Case{"x", 24},
                 Case{"3", 3}, Case{"720", 720}}) {
    inOneBucket(3600, [&](int64_t) {
      json::Value v = t.get("/traffic?hours=" + c.hours);
      const auto& obj = v.as_object();
      // The mapping m2 has no traffic at all and is still listed, with a zero for each hour.
      EXPECT_EQ(obj.size(), 2u) << "every mapping of the organization, and only those";
      const auto& web = obj.at(t.m1).as_array();
      const auto& ssh = obj.at(t.m2).as_array();
      EXPECT_EQ(web.size(), c.n) << c.hours;
      EXPECT_EQ(ssh.size(), c.n) << c.hours;
      return !web.empty() && web.back().as_int64() == 11 && ssh.back().as_int64() == 0;
    });
  }
}

TEST_P(Traffic, DetailRanges) {
  TrafficNet t(GetParam());
  // Points times bucket gives the length of the range: 360 * 60 seconds are 6 hours, 168 * 3600
  // are 7 days. The sources follow the range only up to 168 hours, so 30d lists those of the last
  // 7 days.
  struct Case {
    std::string range, name;
    size_t points;
    int64_t bucket, sourceHours;
  };
  // An empty range means 24h, and the answer names the range that was used.
  for (const Case& c : {Case{"", "24h", 24, 3600, 24}, Case{"1h", "1h", 60, 60, 1},
                        Case{"6h", "6h", 360, 60, 6}, Case{"24h", "24h", 24, 3600, 24},
                        Case{"7d", "7d", 168, 3600, 168}, Case{"30d", "30d", 720, 3600, 168}}) {
    inOneBucket(c.bucket, [&](int64_t current) {
      json::Value v = t.get("/traffic/" + t.m1 + "?range=" + c.range);
      const auto& points = v.at("points").as_array();
      EXPECT_EQ(v.at("range").as_string(), c.name);
      EXPECT_EQ(v.at("name").as_string(), "web");
      EXPECT_EQ(v.at("bucketSeconds").as_int64(), c.bucket);
      EXPECT_EQ(v.at("sourcesHours").as_int64(), c.sourceHours);
      EXPECT_EQ(points.size(), c.points) << c.range;
      int64_t last = points.back().at("t").as_int64();
      int64_t first = points.front().at("t").as_int64();
      // There is one step fewer than there are points: for 1h, 59 * 60 = 3540 seconds lie between
      // the first and the last.
      EXPECT_EQ(last - first, static_cast<int64_t>(c.points - 1) * c.bucket);
      // The t of a point is the start of its bucket in Unix seconds, so the bucket number times
      // its length gives the newest one.
      return last == current * c.bucket;
    });
  }
  // Unlike the hours of the history, an unknown range is refused, and the names are
  // case-sensitive.
  for (std::string_view bad : {"2h", "1H", "all"}) {
    Reply r =
        t.ts.call("GET", t.path("/traffic/" + t.m1 + "?range=" + std::string(bad)), "", t.admin);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, errorBody("Range must be 1h, 6h, 24h, 7d or 30d")) << bad;
  }
  // A mapping of another organization gets the same answer as an id that does not exist, so the
  // reply does not tell which ids are in use elsewhere.
  for (const std::string& id : {t.far, std::string("0000000000ff")}) {
    Reply r = t.ts.call("GET", t.path("/traffic/" + id), "", t.admin);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, errorBody("No such resource")) << id;
  }
}

TEST_P(Traffic, DetailTotalsPeakAndSources) {
  TrafficNet t(GetParam());
  auto src = [](std::string ip, int64_t conns, int64_t in) {
    return model::SourceStat{std::move(ip), conns, in, 0};
  };
  // The source's bytes are given apart from the mapping's own and need not match them: here 100
  // against 1100.
  t.record(t.m1, 2, 100, 1000, {src("203.0.113.5", 2, 100)});
  t.record(t.m2, 1, 10, 20, {src("203.0.113.5", 1, 10), src("198.51.100.1", 1, 10)});
  t.record(t.far, 9, 9, 9, {src("192.0.2.1", 9, 9999)});

  inOneBucket(3600, [&](int64_t) {
    // The id "all" adds up the organization's mappings: 100 + 10 bytes in and 1000 + 20 out,
    // without those of far.
    json::Value all = t.get("/traffic/all?range=24h");
    EXPECT_EQ(all.at("name").as_string(), "All resources");
    EXPECT_EQ(boost::json::serialize(all.at("total")),
              R"({"t":0,"conns":3,"bytesIn":110,"bytesOut":1020})");
    // The peak is the largest bucket with both directions and both mappings together: 1100 + 30 =
    // 1130 in the hour of the records.
    EXPECT_EQ(all.at("peakBucket").as_int64(), 1130);
    EXPECT_EQ(boost::json::serialize(all.at("sources")),
              R"([{"ip":"203.0.113.5","conns":3,"bytesIn":110,"bytesOut":0},)"
              R"({"ip":"198.51.100.1","conns":1,"bytesIn":10,"bytesOut":0}])");
    json::Value one = t.get("/traffic/" + t.m2 + "?range=1h");
    EXPECT_EQ(boost::json::serialize(one.at("total")),
              R"({"t":0,"conns":1,"bytesIn":10,"bytesOut":20})");
    return all.at("peakBucket").as_int64() == 1130;
  });
}

TEST_P(Traffic, DetailOfAnOrganizationWithoutMappings) {
  // Plain TwoOrgs without the mappings of TrafficNet, so other has nothing to add up.
  TwoOrgs o{TestServer(Backend(GetParam()).options())};
  Reply r = o.ts.call("GET", o.path("/traffic/all", o.other), "", o.admin);
  // Stops the test here on another status, as the lines below rely on the fields of a successful
  // answer.
  ASSERT_EQ(r.status, 200);
  json::Value v = r.json();
  EXPECT_EQ(v.at("range").as_string(), "24h");
  const auto& points = v.at("points").as_array();
  ASSERT_EQ(points.size(), 24u);
  for (const auto& p : points) {
    EXPECT_EQ(p.at("conns").as_int64() + p.at("bytesIn").as_int64() + p.at("bytesOut").as_int64(),
              0);
  }
  // An organization without mappings gets the full shape, with zero points, a zero total and an
  // empty list of sources, rather than an error or missing fields.
  EXPECT_EQ(boost::json::serialize(v.at("total")), R"({"t":0,"conns":0,"bytesIn":0,"bytesOut":0})");
  EXPECT_EQ(v.at("peakBucket").as_int64(), 0);
  EXPECT_EQ(boost::json::serialize(v.at("sources")), "[]");
}

INSTANTIATE_TEST_SUITE_P(Backends, Traffic, kBackends, backendName);

}  // namespace
}  // namespace lf::test

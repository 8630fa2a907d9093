// Alert evaluation at chosen instants on a real server: the debounce, reminders, resolved
// notices, which channels a notice goes to, the history and the alerts table, and what a
// restart keeps. The server's own loop is set to tick once an hour, so only these calls count.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/backends.hpp"
#include "api/dbfile.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "server/alerts/alerts.hpp"
#include "server/store/traffic_store.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time::fromUnix(1800000000);  // 2027-01-15T08:00:00Z
Time at(std::chrono::nanoseconds d) { return kT0.add(d); }

Options quietLoop() {
  Options o = TestServer::testOptions();
  o.AlertInterval = std::chrono::hours(1);
  return o;
}

// The edge's reports carry the real time and the evaluations a clock of their own: here the
// edge stays online throughout, whichever is ahead.
Options edgeOnline() {
  Options o = quietLoop();
  o.OfflineAfter = std::chrono::hours(24 * 365 * 10);
  return o;
}

struct Network {
  Backend backend;
  TwoOrgs a;
  explicit Network(BackendKind kind = BackendKind::SQLite, Options options = edgeOnline())
      : backend(kind), a{TestServer(backend.options(std::move(options)))} {
    changeState(a.ts, [&](state& st) {
      a.addEdgeWithAMappingEach(st);
      auto channel = [](std::string id, std::string org, bool enabled) {
        AlertChannel c;
        c.ID = std::move(id);
        c.OrgID = std::move(org);
        c.Name = c.ID;
        c.Kind = "webhook";
        c.Target = "https://hooks.example.com/" + c.ID;
        c.Enabled = enabled;
        return c;
      };
      st.Channels = {channel("c-default", a.org, true), channel("c-off", a.org, false),
                     channel("c-other", a.other, true), channel("c-server", "", true)};
    });
  }

  void report(const std::string& mapping, const std::string& error) {
    a.reportListenError(mapping, error);
  }

  std::vector<delivery> evaluate(Time now) { return evaluateAlertsAt(a.ts.server(), now); }

  void setOrg(const std::function<void(Org&)>& change) {
    changeState(a.ts, [&](state& st) { change(st.Orgs.at(0)); });
  }
};

// "status key → channel ids" of each delivery, for compact comparisons.
std::vector<std::string> summary(const std::vector<delivery>& ds) {
  std::vector<std::string> out;
  for (const delivery& d : ds) {
    std::string line = d.note.Status + " " + d.note.Key + " →";
    for (const AlertChannel& c : d.channels) {
      line += " " + c.ID;
    }
    out.push_back(line);
  }
  return out;
}

using Lines = std::vector<std::string>;

struct AlertEvaluation : ::testing::TestWithParam<BackendKind> {};

TEST_P(AlertEvaluation, FiresAfterTheDebounceOnceAndResolvesOnce) {
  Network n(GetParam());
  n.report("m1", "address in use");
  EXPECT_EQ(summary(n.evaluate(at(0s))), Lines{});
  EXPECT_EQ(summary(n.evaluate(at(119s))), Lines{});
  auto fired = n.evaluate(at(120s));
  ASSERT_EQ(summary(fired), Lines{"firing port:m1 → c-default"});
  const alertNote& note = fired[0].note;
  EXPECT_EQ(note.Org, "Default");
  EXPECT_EQ(note.Kind, "port");
  EXPECT_EQ(note.Name, "web-m1");
  EXPECT_EQ(note.Message, "web-m1 can't listen: address in use");
  EXPECT_EQ(note.Since, at(0s));
  EXPECT_EQ(note.Time, at(120s));
  // No reminders by default: still listed, never sent again.
  EXPECT_EQ(summary(n.evaluate(at(10h))), Lines{});

  n.report("m1", "");
  EXPECT_EQ(summary(n.evaluate(at(11h))), Lines{"resolved port:m1 → c-default"});
  EXPECT_EQ(summary(n.evaluate(at(12h))), Lines{});

  EXPECT_EQ(
      n.backend.column(n.a.ts,
                       "SELECT status || ' ' || key || ' ' || name || ': ' || message || ' @' "
                       "|| ts FROM alert_events ORDER BY id"),
      (Lines{"firing port:m1 web-m1: web-m1 can't listen: address in use @" +
                 std::to_string(at(120s).unixMillis()),
             "resolved port:m1 web-m1: web-m1 can't listen: address in use @" +
                 std::to_string(at(11h).unixMillis())}));
  EXPECT_EQ(n.backend.column(n.a.ts, "SELECT count(*) FROM alerts"), Lines{"0"});
}

TEST_P(AlertEvaluation, AProblemInsideTheDebounceLeavesNoTrace) {
  Network n(GetParam());
  for (auto t : {0s, 30s, 60s, 90s}) {
    n.report("m1", t == 60s ? "" : "address in use");  // flaps: gone at 60 s, back at 90 s
    EXPECT_EQ(summary(n.evaluate(at(t))), Lines{});
  }
  // It came back at 90 s, so its debounce starts there.
  EXPECT_EQ(summary(n.evaluate(at(209s))), Lines{});
  EXPECT_EQ(summary(n.evaluate(at(210s))), Lines{"firing port:m1 → c-default"});
  EXPECT_EQ(n.backend.column(n.a.ts, "SELECT count(*) FROM alert_events"), Lines{"1"});
}

TEST_P(AlertEvaluation, OrganizationTimingAppliesToOpenAlerts) {
  Network n(GetParam());
  n.setOrg([](Org& o) {
    o.AlertDebounceMin = 10;
    o.AlertRepeatHours = 4;
  });
  n.report("m1", "address in use");
  n.evaluate(at(0s));
  EXPECT_EQ(summary(n.evaluate(at(9min))), Lines{});
  EXPECT_EQ(summary(n.evaluate(at(10min))), Lines{"firing port:m1 → c-default"});
  EXPECT_EQ(summary(n.evaluate(at(4h + 9min))), Lines{});
  EXPECT_EQ(summary(n.evaluate(at(4h + 10min))), Lines{"firing port:m1 → c-default"});
  // Reminders count from the last send; turning them off stops them.
  EXPECT_EQ(summary(n.evaluate(at(8h + 9min))), Lines{});
  n.setOrg([](Org& o) { o.AlertRepeatHours = 0; });
  EXPECT_EQ(summary(n.evaluate(at(100h))), Lines{});
}

TEST_P(AlertEvaluation, AServerWideAlertGoesToTheServersChannels) {
  Network n(GetParam(), quietLoop());
  n.setOrg([](Org& o) { o.AlertRepeatHours = 1; });
  changeState(n.a.ts, [](state& st) { st.Edges.at(0).LastSeen = kT0.add(-1h); });
  n.evaluate(at(0s));
  auto fired = n.evaluate(at(2min));
  // Keys in byte order: the server-wide key comes before the organizations' keys.
  Lines want = {"firing edge:e1@" + n.a.org + " → c-default",
                "firing edge:e1@" + n.a.other + " → c-other"};
  std::sort(want.begin(), want.end());
  want.insert(want.begin(), "firing edge:e1@ → c-server");
  EXPECT_EQ(summary(fired), want);
  std::map<std::string, std::string> orgNames;
  for (const delivery& d : fired) {
    orgNames[d.note.Key] = d.note.Org;
  }
  EXPECT_EQ(orgNames, (std::map<std::string, std::string>{{"edge:e1@", "server"},
                                                          {"edge:e1@" + n.a.org, "Default"},
                                                          {"edge:e1@" + n.a.other, "Other"}}));
  EXPECT_EQ(fired.at(0).note.Message, "Edge edge-one has not contacted Lanterfell for 1h2m0s");
  // Only the organization that asked for reminders gets one.
  EXPECT_EQ(summary(n.evaluate(at(1h + 2min))),
            Lines{"firing edge:e1@" + n.a.org + " → c-default"});

  auto overview = n.a.ts.call("GET", "/api/admin/alerts", "", n.a.admin).json();
  ASSERT_EQ(overview.at("active").as_array().size(), 1u);
  EXPECT_EQ(overview.at("active").at(0).at("key"), "edge:e1@");
  EXPECT_EQ(overview.at("active").at(0).at("fired"), true);
  EXPECT_EQ(overview.at("history").as_array().size(), 1u);
  EXPECT_EQ(overview.at("settings"),
            (boost::json::object{
                {"debounceMin", 2}, {"repeatHours", 0}, {"spikeFactor", 0}, {"dailyMb", 0}}));
}

TEST_P(AlertEvaluation, ARestartKeepsTheDebounceAndTheFiredAlert) {
  Network n(GetParam());
  n.report("m1", "address in use");
  n.report("m2", "address in use");
  n.evaluate(at(0s));
  n.evaluate(at(60s));
  // Renamed in the store while the server is down; the edge reports the same problems again.
  changeState(n.a.ts, [](state& st) { st.Mappings.at(1).Name = "web-m2-renamed"; });
  n.report("m1", "address in use");
  n.report("m2", "address in use");
  EXPECT_EQ(summary(n.evaluate(at(2min))),
            (Lines{"firing port:m1 → c-default", "firing port:m2 → c-other"}));
  n.a.ts.restart();

  // The status tables are empty after the restart: the mappings still exist, so their
  // vanished problems are not judged yet and the alerts stay as they were.
  EXPECT_EQ(summary(n.evaluate(at(3min))), Lines{});
  EXPECT_EQ(stateOf(n.a.ts).Mappings.size(), 2u);
  {
    const std::map<std::string, alertState> open = openAlerts(n.a.ts);
    ASSERT_EQ(open.size(), 2u);
    const alertState& a = open.at("port:m2");
    EXPECT_TRUE(a.Fired);
    EXPECT_EQ(a.Since, at(0s));
    EXPECT_EQ(a.Notified, at(2min));
    EXPECT_EQ(a.Name, "web-m2-renamed");
  }
  // The edge reports again: m1 still fails (no new notice), m2 is fine (resolved).
  n.report("m1", "address in use");
  n.report("m2", "");
  EXPECT_EQ(summary(n.evaluate(at(4min))), Lines{"resolved port:m2 → c-other"});

  // Deleting the mapping makes its vanished problem judged at once.
  ASSERT_EQ(n.a.ts.call("DELETE", n.a.path("/mappings/m1"), "", n.a.admin).status, 200);
  EXPECT_EQ(summary(n.evaluate(at(5min))), Lines{"resolved port:m1 → c-default"});
}

TEST_P(AlertEvaluation, AnAlertThatNeverFiredIsStoredWithTheZeroTime) {
  Network n(GetParam());
  n.report("m1", "address in use");
  n.evaluate(at(0s));
  EXPECT_EQ(n.backend.column(n.a.ts,
                             "SELECT key || ' ' || org_id || ' ' || kind || ' ' || since || ' ' || "
                             "fired || ' ' || notified FROM alerts"),
            Lines{"port:m1 " + n.a.org + " port " + std::to_string(kT0.unixMillis()) +
                  " 0 -62135596800000"});
}

TEST_P(AlertEvaluation, OnlyAlertsThatChangedAreWritten) {
  Network n(GetParam());
  auto stored = [&] {
    return n.backend.column(n.a.ts, "SELECT message FROM alerts WHERE key = 'port:m1'");
  };
  n.report("m1", "address in use");
  n.evaluate(at(0s));
  ASSERT_EQ(stored(), Lines{"web-m1 can't listen: address in use"});

  // A row changed behind the server's back stays as it is while the alert does not change.
  n.backend.exec(n.a.ts, "UPDATE alerts SET message = 'untouched' WHERE key = 'port:m1'");
  n.evaluate(at(30s));
  EXPECT_EQ(stored(), Lines{"untouched"});
  n.report("m1", "permission denied");
  n.evaluate(at(60s));
  EXPECT_EQ(stored(), Lines{"web-m1 can't listen: permission denied"});
  n.backend.exec(n.a.ts, "UPDATE alerts SET message = 'untouched' WHERE key = 'port:m1'");
  n.evaluate(at(120s));  // fires
  EXPECT_EQ(n.backend.column(n.a.ts, "SELECT fired || ' ' || message FROM alerts"),
            Lines{"1 web-m1 can't listen: permission denied"});
}

// The traffic and DMARC steps wait for the store with the server's lock released: while every
// connection of the store's pool is taken, the evaluation cannot finish, yet requests can take
// mu; once the connections are back, what the queries found is applied.
TEST(AlertEvaluationLock, TheStoresQueriesRunWithoutTheServersLock) {
  Network n;
  n.setOrg([](Org& o) { o.TrafficDailyMB = 1; });
  model::Stat heavy{1, 1 << 20, 1 << 20, {}};
  TrafficRow row{"m1", &heavy};
  n.a.ts.server().events().addTrafficAt(std::span(&row, 1), Time::now());

  Server& srv = n.a.ts.server();
  std::vector<sqlite::Pool::Lease> taken;
  sqlite::Pool& pool = eventConnections(srv);
  while (static_cast<int>(taken.size()) < pool.size()) {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    taken.push_back(std::move(*lease));
  }
  auto evaluation = std::async(std::launch::async, [&] { return n.evaluate(Time::now()); });
  std::this_thread::sleep_for(200ms);  // lets it reach the store

  bool lockFree = false;
  for (int i = 0; i < 500 && !lockFree; ++i) {
    if (srv.mu.try_lock()) {
      MutexLock lock(srv.mu, std::adopt_lock);
      lockFree = true;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  bool waiting = evaluation.wait_for(0s) == std::future_status::timeout;
  taken.clear();
  evaluation.get();
  EXPECT_TRUE(lockFree) << "the evaluation held mu while it waited for the store";
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(openAlerts(n.a.ts).contains("quota:m1"));
}

INSTANTIATE_TEST_SUITE_P(Backends, AlertEvaluation, kBackends, backendName);

}  // namespace
}  // namespace lf::test

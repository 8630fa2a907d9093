// Problem detection against the state of a real server: each case builds a small network
// through the store and the agents' report routes, and compares the whole problem table at one
// instant; then which vanished problems count as judged, including after a restart.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>

#include "api/fixtures.hpp"
#include "base/crypto.hpp"
#include "server/alerts/alerts.hpp"
#include "server/alerts/problems.hpp"
#include "server/store/event_store.hpp"
#include "server/store/traffic_store.hpp"

namespace lf {

// Runs the problem detection on hand-built networks and compares the whole table it returns, so an
// unexpected problem fails a case as much as a missing one. A World starts out healthy, a case
// changes it, load copies it into the server under its mutex, and problemsLocked judges it at the
// fixed instant kNow. Traffic and DMARC cases also write rows to the server's database. The last
// two tests ask judgeableLocked whether a problem that vanished may be taken as solved. PrintTo
// must stay in problem's own namespace, where GoogleTest finds it by argument-dependent lookup.
void PrintTo(const problem& p, std::ostream* os) {
  *os << "{org " << p.org << ", " << p.kind << ", " << p.name << ": " << p.msg << "}";
}

namespace test {
namespace {

using namespace std::chrono_literals;

// Passed to problemsLocked in place of the clock, so that thresholds can be tested to the
// nanosecond. It falls on a full minute, 30000000 minutes after the epoch.
const Time kNow = Time::fromUnix(1800000000);  // 2027-01-15T08:00:00Z

// Half a minute ahead of the clock: what agents report while a case is set up is recent then.
Time soon() { return Time::now().add(30s); }

model::Edge makeEdge(const std::string& id, const std::string& name, Time seen) {
  model::Edge e;
  e.ID = id;
  e.Name = name;
  e.Token = randHex(24);
  e.AuthKey = randHex(32);
  e.LastSeen = seen;
  return e;
}

model::Site makeSite(const std::string& id, const std::string& orgID, const std::string& name,
                     Time seen) {
  model::Site s;
  s.ID = id;
  s.OrgID = orgID;
  s.Name = name;
  s.Token = randHex(24);
  s.LastSeen = seen;
  return s;
}

// Places the mapping on edge e1, so e1 going offline affects it. HealthSeconds keeps its default,
// with which failing targets are reported.
model::Mapping makeMapping(const std::string& id, const std::string& orgID, const std::string& name,
                           std::vector<model::Target> targets) {
  model::Mapping m;
  m.ID = id;
  m.OrgID = orgID;
  m.Name = name;
  m.Proto = "tcp";
  m.EdgeID = "e1";
  m.Targets = std::move(targets);
  m.Enabled = true;
  return m;
}

// Ties Beta's relay to site s2 and edge e1. The DMARC cases rely on this source address, and the
// expected messages quote both it and the HELO name.
model::MailEgress makeRelay(const std::string& id, const std::string& name) {
  model::MailEgress r;
  r.ID = id;
  r.OrgID = "ob";
  r.Name = name;
  r.SiteID = "s2";
  r.EdgeID = "e1";
  r.SourceIP = "192.0.2.10";
  r.HeloName = "mail.example.org";
  r.Enabled = true;
  return r;
}

// A check with reverse DNS, HELO name and port 25 in order.
model::MailCheck goodCheck() {
  model::MailCheck c;
  c.PTRMatchesHelo = true;
  c.HeloResolves = true;
  c.Port25 = "open";
  return c;
}

// Organizations Alpha ("oa") and Beta ("ob"). Edge "north" carries Alpha's mappings "web" (two
// targets) and "api" and Beta's relay "outbound"; edge "south" carries nothing. Alpha's site
// "office" holds the targets, Beta's site "lab" the relay; Beta has a DKIM key for
// example.org. Every agent was seen 2 seconds before the world's instant and nothing has been
// reported.
struct World {
  explicit World(Time at = kNow) : now(at) {}

  Time now;
  std::vector<Org> orgs{{"oa", "Alpha"}, {"ob", "Beta"}};
  std::vector<model::Edge> edges{makeEdge("e1", "north", ago(2s)),
                                 makeEdge("e2", "south", ago(2s))};
  std::vector<model::Site> sites{makeSite("s1", "oa", "office", ago(2s)),
                                 makeSite("s2", "ob", "lab", ago(2s))};
  std::vector<model::Mapping> mappings{
      makeMapping("m1", "oa", "web", {{"s1", "10.0.0.5", 8080}, {"s1", "10.0.0.6", 8081}}),
      makeMapping("m2", "oa", "api", {{"s1", "10.0.0.7", 9000}})};
  std::vector<model::MailEgress> relays{makeRelay("r1", "outbound")};
  std::vector<model::DKIMKey> dkim{{"k1", "ob", "example.org", "lf1", "", "", Time()}};
  // What the edges report of their mappings and relays, and the sites of their relays.
  std::map<std::string, model::MappingStatus> status;
  std::map<std::string, model::MailCheck> mailChecks;
  std::map<std::string, std::string> mailStatus;
  // An agent that reported and then fell silent: the instant looked at is the one just after
  // it counts as offline, every other agent having reported after it.
  std::string quiet;

  Time ago(std::chrono::nanoseconds d) const { return now.add(-d); }
  model::Edge& edge(std::string_view id) { return *findByID(edges, id); }
  model::Site& site(std::string_view id) { return *findByID(sites, id); }
  model::Mapping& mapping(std::string_view id) { return *findByID(mappings, id); }
  model::MailEgress& relay(std::string_view id) { return *findByID(relays, id); }
};

// A world at the fixed instant, and one whose agents report, at an instant following the clock.
World fixedWorld() { return World{}; }
World reportingWorld() { return World(soon()); }

void postReport(TestServer& ts, const std::string& path, const std::string& token,
                const std::string& body) {
  Reply r = ts.call("POST", path, body, bearerOf(token));
  ASSERT_EQ(r.status, 200) << path << ": " << r.body;
}

// The edge's report: the status of its mappings and the checks of its relays the world holds.
void reportEdge(TestServer& ts, const World& w, const model::Edge& e) {
  model::EdgeReport r;
  for (const model::Mapping& m : w.mappings) {
    if (auto it = w.status.find(m.ID); m.EdgeID == e.ID && it != w.status.end()) {
      r.Status[m.ID] = it->second;
    }
  }
  for (const model::MailEgress& relay : w.relays) {
    if (auto it = w.mailChecks.find(relay.ID); relay.EdgeID == e.ID && it != w.mailChecks.end()) {
      r.MailChecks[relay.ID] = it->second;
    }
  }
  postReport(ts, "/edge/report", e.Token, json::encode(r));
}

// The site's report: the run errors of its relays the world holds.
void reportSite(TestServer& ts, const World& w, const model::Site& s) {
  model::SiteReport r;
  for (const model::MailEgress& relay : w.relays) {
    if (auto it = w.mailStatus.find(relay.ID); relay.SiteID == s.ID && it != w.mailStatus.end()) {
      r.MailEgress[relay.ID] = it->second;
    }
  }
  postReport(ts, "/site/report", s.Token, json::encode(r));
}

bool reportsSomething(const World& w, const model::Edge& e) {
  auto mine = [&](const auto& list, const auto& table) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& x) { return x.EdgeID == e.ID && table.contains(x.ID); });
  };
  return mine(w.mappings, w.status) || mine(w.relays, w.mailChecks);
}

bool reportsSomething(const World& w, const model::Site& s) {
  return std::any_of(w.relays.begin(), w.relays.end(), [&](const model::MailEgress& r) {
    return r.SiteID == s.ID && w.mailStatus.contains(r.ID);
  });
}

// When the agent was last seen as the store holds it; zero before its time is written.
Time storedLastSeen(TestServer& ts, const std::string& id) {
  state st = stateOf(ts);
  if (const model::Edge* e = findIn(st.Edges, id)) {
    return e->LastSeen;
  }
  const model::Site* s = findIn(st.Sites, id);
  return s != nullptr ? s->LastSeen : Time();
}

// The quiet agent reports first, then every other one; the instant looked at lies after the
// quiet one turned offline and before the next one would.
Time reportWithOneFallingSilent(TestServer& ts, const World& w) {
  std::vector<std::pair<std::string, std::function<void()>>> reports;
  for (const model::Edge& e : w.edges) {
    reports.emplace_back(e.ID, [&ts, &w, &e] { reportEdge(ts, w, e); });
  }
  for (const model::Site& s : w.sites) {
    if (!s.Local) {
      reports.emplace_back(s.ID, [&ts, &w, &s] { reportSite(ts, w, s); });
    }
  }
  std::stable_partition(reports.begin(), reports.end(),
                        [&](const auto& r) { return r.first == w.quiet; });
  if (reports.size() < 2 || reports[0].first != w.quiet) {
    ADD_FAILURE() << "the quiet agent " << w.quiet << " needs another agent beside it";
    return Time();
  }
  for (const auto& [id, report] : reports) {
    report();
  }
  const std::string& next = reports[1].first;
  Time first, second;
  // The agents' times reach the store apart from their records, within a second.
  EXPECT_TRUE(waitUntil(
      [&] {
        first = storedLastSeen(ts, w.quiet);
        second = storedLastSeen(ts, next);
        return !first.isZero() && !second.isZero();
      },
      10s));
  EXPECT_LT(first, second);
  return first.add(offlineAfterOf(ts.options()) +
                   std::min<std::chrono::nanoseconds>(second.since(first) / 2, 100ms));
}

// Puts the world into the server the way it arises: the records through the store, then what
// the agents report through their routes. Gives the instant to look at.
Time put(TestServer& ts, World w) {
  if (!w.quiet.empty()) {
    // The quiet agent and those after it are seen only once they report.
    for (model::Edge& e : w.edges) {
      e.LastSeen = Time();
    }
    for (model::Site& s : w.sites) {
      s.LastSeen = Time();
    }
  }
  changeState(ts, [&](state& st) {
    st.Orgs = w.orgs;
    st.Edges = w.edges;
    st.Sites = w.sites;
    st.Mappings = w.mappings;
    st.MailEgress = w.relays;
    st.DKIM = w.dkim;
  });
  if (!w.quiet.empty()) {
    return reportWithOneFallingSilent(ts, w);
  }
  for (const model::Edge& e : w.edges) {
    if (reportsSomething(w, e)) {
      reportEdge(ts, w, e);
    }
  }
  for (const model::Site& s : w.sites) {
    if (reportsSomething(w, s)) {
      reportSite(ts, w, s);
    }
  }
  return w.now;
}

// One row of a table test: change edits a fresh World, and want is the complete expected table,
// with {} for no problems.
struct Case {
  std::string name;
  std::function<void(World&)> change;
  problemTable want;
};

// Each case on a server of its own, since an agent's last-seen time only moves forward.
void expectTables(const Options& options, const std::function<World()>& start,
                  const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts(options);
    World w = start();
    c.change(w);
    Time at = put(ts, w);
    EXPECT_EQ(findProblems(ts.server(), at).table, c.want);
  }
}

// Messages round to whole seconds, so this text fits both 90 s + 1 ns and 90 s + 400 ms.
const std::string kNorthLate = "Edge north has not contacted Lanterfell for 1m30s";

// The three problems of edge north being offline (one server-wide, one per organization).
problemTable northOffline(const std::string& msg = kNorthLate) {
  // The part of the key after "@" is the organization, empty for the server-wide problem. Alpha is
  // affected through its mappings and Beta through its relay.
  return {{"edge:e1@", {"", "edge", "north", msg}},
          {"edge:e1@oa", {"oa", "edge", "north", msg}},
          {"edge:e1@ob", {"ob", "edge", "north", msg}}};
}

TEST(Problems, OfflineEdgesAndSites) {
  expectTables(
      TestServer::testOptions(), fixedWorld,
      {
          {"all seen recently", [](World&) {}, {}},
          {"never seen",
           [](World& w) {
             w.edge("e1").LastSeen = Time();
             w.site("s1").LastSeen = Time();
           },
           {}},
          {"seen exactly the threshold ago",
           [](World& w) {
             w.edge("e1").LastSeen = w.ago(90s);
             w.site("s1").LastSeen = w.ago(90s);
           },
           {}},
          // Two mappings of Alpha and a disabled one of a third organization: each
          // organization once, in the order met.
          {"a nanosecond past it, fanned out to the organizations on the edge",
           [](World& w) {
             w.edge("e1").LastSeen = w.ago(90s + 1ns);
             model::Mapping off = makeMapping("m3", "oc", "old", {});
             off.Enabled = false;
             w.mappings.push_back(off);
           },
           [] {
             problemTable t = northOffline();
             t["edge:e1@oc"] = {"oc", "edge", "north", kNorthLate};
             return t;
           }()},
          {"an edge with nothing on it is a server problem only",
           [](World& w) { w.edge("e2").LastSeen = w.ago(125s + 500ms); },
           {{"edge:e2@",
             {"", "edge", "south", "Edge south has not contacted Lanterfell for 2m6s"}}}},
          {"a site an hour silent",
           [](World& w) { w.site("s1").LastSeen = w.ago(1h); },
           {{"site:s1",
             {"oa", "site", "office", "Site office has not contacted Lanterfell for 1h0m0s"}}}},
          {"a local site is never offline",
           [](World& w) {
             w.site("s1").Local = true;
             w.site("s1").LastSeen = w.ago(24h);
           },
           {}},
      });
}

TEST(Problems, OfflineThresholdComesFromTheOptions) {
  Options o = TestServer::testOptions();
  o.OfflineAfter = 5s;
  expectTables(
      o, fixedWorld,
      {{"at the threshold", [](World& w) { w.edge("e2").LastSeen = w.ago(5s); }, {}},
       {"past it",
        [](World& w) { w.edge("e2").LastSeen = w.ago(5s + 400ms); },
        {{"edge:e2@", {"", "edge", "south", "Edge south has not contacted Lanterfell for 5s"}}}}});
}

// The detail ends up in brackets in the problem's message.
model::TargetHealth down(const std::string& detail) { return {false, detail}; }
model::TargetHealth up() { return {true, ""}; }

TEST(Problems, ReportedMappingStatus) {
  const std::string inUse = "listen tcp :443: bind: address already in use";
  const problem port{"oa", "port", "web", "web can't listen: " + inUse};
  const problem target0{"oa", "target", "web",
                        "web: the target 10.0.0.5:8080 isn't answering (connection refused)"};
  expectTables(
      TestServer::testOptions(), reportingWorld,
      {
          {"listen error", [&](World& w) { w.status["m1"].Error = inUse; }, {{"port:m1", port}}},
          {"certificate error, whole text",
           [](World& w) { w.status["m2"].Cert = "error: too many certificates already issued"; },
           {{"cert:m2",
             {"oa", "certificate", "api",
              "api has a certificate problem: error: too many certificates already issued"}}}},
          {"other certificate texts",
           [](World& w) {
             w.status["m1"].Cert = "valid until 2027-03-01";
             w.status["m2"].Cert = "";
             w.status["m2"].Targets = {up()};
           },
           {}},
          {"unhealthy target",
           [](World& w) {
             w.status["m1"].Targets = {down("connection refused"), up()};
           },
           {{"target:m1:0", target0}}},
          {"entries beyond the mapping's targets are ignored",
           [](World& w) {
             w.status["m1"].Targets = {up(), down("timeout"), down("stale")};
           },
           {{"target:m1:1",
             {"oa", "target", "web", "web: the target 10.0.0.6:8081 isn't answering (timeout)"}}}},
          {"health checks off",
           [&](World& w) {
             w.mapping("m1").HealthSeconds = -1;
             w.status["m1"] = {inUse, "", {down("connection refused"), down("timeout")}};
           },
           {{"port:m1", port}}},
          {"target's site offline",
           [](World& w) {
             w.site("s1").LastSeen = w.ago(2min);
             w.status["m1"].Targets = {down("connection refused")};
           },
           {{"site:s1",
             {"oa", "site", "office", "Site office has not contacted Lanterfell for 2m0s"}}}},
          {"disabled mapping",
           [&](World& w) {
             w.mapping("m1").Enabled = false;
             w.status["m1"] = {inUse, "error: x", {down("connection refused")}};
           },
           {}},
          {"edge offline silences its mappings and relays",
           [&](World& w) {
             w.quiet = "e1";
             w.status["m1"] = {inUse, "error: x", {down("connection refused")}};
             w.mailStatus["r1"] = "no route";
             w.mailChecks["r1"] = model::MailCheck{};
           },
           northOffline()},
      });
}

// Messages count in this unit but print it as "MB": 12 * kMiB reads "12.0 MB".
constexpr int64_t kMiB = 1048576;
const int64_t kMinute = kNow.unixSeconds() / 60;
// Integer division drops the part of the day already gone, which gives 00:00 UTC, 8 hours before
// kNow.
const Time kMidnight = Time::fromUnix(kNow.unixSeconds() / 86400 * 86400);

// The start of the minute k minutes before kNow's own; k = 0 is kNow itself.
Time minutesAgo(int64_t k) { return Time::fromUnix((kMinute - k) * 60); }

struct TrafficCase {
  std::string name;
  // 0 turns the spike check off.
  int64_t spikeFactor;
  // 0 means no daily limit.
  int64_t dailyMB;
  std::vector<std::pair<Time, int64_t>> rows;  // bytes of mapping "web" at each time
  problemTable want;
  std::function<void(World&)> change = [](World&) {};
};

problem spike(const std::string& msg) { return {"oa", "traffic", "web", "web: " + msg}; }

// Spikes need an hour of history, 10 MiB in the last five minutes and more than the factor
// times the usual five minutes; the daily limit counts from midnight UTC.
TEST(Problems, TrafficSpikesAndDailyLimits) {
  // An hour of history: 48 MiB in the first minute of it, 4 MiB per five minutes.
  const std::pair<Time, int64_t> hour{minutesAgo(64), 48 * kMiB};
  const std::vector<TrafficCase> cases = {
      {"spike",
       3,
       0,
       {hour, {minutesAgo(0), 12 * kMiB + 1}},
       {{"spike:m1", spike("12.0 MB in the last 5 minutes, about 3 times its usual 4.0 MB")}}},
      {"exactly factor times usual", 3, 0, {hour, {minutesAgo(4), 12 * kMiB}}, {}},
      {"outside the last five minutes", 3, 0, {hour, {minutesAgo(5), 100 * kMiB}}, {}},
      {"59 minutes of history", 3, 0, {{minutesAgo(63), kMiB}, {minutesAgo(0), 50 * kMiB}}, {}},
      {"10 MiB over a quiet hour",
       3,
       0,
       {{minutesAgo(64), 6 * kMiB}, {minutesAgo(2), 10 * kMiB}},
       {{"spike:m1", spike("10.0 MB in the last 5 minutes, about 20 times its usual 512.0 KB")}}},
      {"just under 10 MiB", 3, 0, {{minutesAgo(64), 6 * kMiB}, {minutesAgo(2), 10 * kMiB - 1}}, {}},
      {"9 MiB over no history", 1, 0, {{minutesAgo(0), 9 * kMiB}}, {}},
      {"spike check off", 0, 0, {hour, {minutesAgo(0), 500 * kMiB}}, {}},
      {"over the daily limit",
       0,
       100,
       {{kMidnight, 60 * kMiB}, {kNow, 40 * kMiB + 1}},
       {{"quota:m1",
         {"oa", "traffic", "web",
          "web has carried 100.0 MB today, over the 100.0 MB a day you set"}}}},
      {"at the daily limit", 0, 100, {{kMidnight, 60 * kMiB}, {kNow, 40 * kMiB}}, {}},
      {"yesterday does not count",
       0,
       100,
       {{kMidnight.add(-1s), 500 * kMiB}, {kMidnight, 50 * kMiB}},
       {}},
      {"both",
       2,
       1,
       {hour, {minutesAgo(0), 12 * kMiB}},
       {{"spike:m1", spike("12.0 MB in the last 5 minutes, about 3 times its usual 4.0 MB")},
        {"quota:m1",
         {"oa", "traffic", "web",
          "web has carried 60.0 MB today, over the 1.0 MB a day you set"}}}},
      {"disabled mapping",
       2,
       1,
       {hour, {minutesAgo(0), 12 * kMiB}},
       {},
       [](World& w) { w.mapping("m1").Enabled = false; }},
      {"organization gone",
       2,
       1,
       {hour, {minutesAgo(0), 12 * kMiB}},
       {},
       [](World& w) { w.mapping("m1").OrgID = "gone"; }},
      {"edge offline",
       2,
       1,
       {hour, {minutesAgo(0), 12 * kMiB}},
       northOffline(),
       [](World& w) { w.edge("e1").LastSeen = w.ago(90s + 1ns); }},
  };
  for (const TrafficCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    World w;
    w.orgs[0].TrafficSpikeFactor = c.spikeFactor;
    w.orgs[0].TrafficDailyMB = c.dailyMB;
    c.change(w);
    for (auto [when, bytes] : c.rows) {
      model::Stat stat{1, bytes / 2, bytes - bytes / 2, {}};
      TrafficRow row{"m1", &stat};
      ts.server().events().addTrafficAt(std::span(&row, 1), when);
    }
    EXPECT_EQ(findProblems(ts.server(), put(ts, w)).table, c.want);
  }
}

// SPF fails in both variants, so DKIM alone decides; DMARC passes when either of the two passes.
dmarc::Record dmarcRow(const std::string& ip, int64_t count, bool passed) {
  dmarc::Record r;
  r.SourceIP = ip;
  r.Count = count;
  r.Disposition = "none";
  r.DKIM = passed ? "pass" : "fail";
  r.SPF = "fail";
  return r;
}

struct DMARCCase {
  std::string name;
  std::string org;  // whose report on example.org it is
  std::vector<dmarc::Record> rows;
  problemTable want;
  // One day lies inside the 30-day window, so only the case about old reports has to set this.
  int64_t endDaysAgo = 1;
  std::function<void(World&)> change = [](World&) {};
};

// Only the mail of the organization's own relay addresses counts, only for organizations with
// a DKIM key, and only from reports of the last 30 days.
TEST(Problems, DMARCPassRateOfOwnRelays) {
  const std::string relayIP = "192.0.2.10";
  const problem rate85{"ob", "mail", "example.org",
                       "Only 85% of the mail your relays sent as example.org passed DMARC in the "
                       "last 30 days (17 of 20 messages). Open Mail → DMARC reports for the "
                       "failing senders."};
  const std::vector<DMARCCase> cases = {
      {"19 messages, none passed", "ob", {dmarcRow(relayIP, 19, false)}, {}},
      {"20 messages, 17 passed",
       "ob",
       {dmarcRow(relayIP, 17, true), dmarcRow(relayIP, 3, false)},
       {{"dmarcrate:ob:example.org", rate85}}},
      {"20 messages, 18 passed",
       "ob",
       {dmarcRow(relayIP, 18, true), dmarcRow(relayIP, 2, false)},
       {}},
      {"other senders failing",
       "ob",
       {dmarcRow(relayIP, 20, true), dmarcRow("198.51.100.9", 500, false)},
       {}},
      {"a disabled relay's address is still the organization's",
       "ob",
       {dmarcRow(relayIP, 17, true), dmarcRow(relayIP, 3, false)},
       {{"dmarcrate:ob:example.org", rate85}},
       1,
       [](World& w) { w.relay("r1").Enabled = false; }},
      {"reports that ended 31 days ago", "ob", {dmarcRow(relayIP, 20, false)}, {}, 31},
      {"an organization without a DKIM key",
       "oa",
       {dmarcRow(relayIP, 20, false)},
       {},
       1,
       [](World& w) { w.relay("r1").OrgID = "oa"; }},
  };
  for (const DMARCCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    World w;
    c.change(w);
    dmarc::Report r;
    r.Org = "Receiver Inc";
    r.ReportID = "1";
    r.End = Time::now().add(-std::chrono::hours(24 * c.endDaysAgo));
    r.Begin = r.End.add(-24h);
    r.Domain = "example.org";
    r.Records = c.rows;
    auto added = ts.server().events().addDMARC(c.org, r);
    ASSERT_TRUE(added && *added);
    EXPECT_EQ(findProblems(ts.server(), put(ts, w)).table, c.want);
  }
}

// With an empty hint the problem's message ends after the detail; otherwise the hint follows as a
// second sentence.
model::MailFinding verdict(const std::string& status, const std::string& detail,
                           const std::string& hint = "") {
  return {status, detail, hint};
}

TEST(Problems, MailRelaysAndDKIMKeys) {
  const problem missing{
      "ob", "mail", "example.org",
      "DKIM key lf1._domainkey.example.org is missing in DNS, so signed mail will fail "
      "verification"};
  expectTables(
      TestServer::testOptions(), reportingWorld,
      {
          {"relay can't run",
           [](World& w) { w.mailStatus["r1"] = "listen tcp :2525: address already in use"; },
           {{"mail:r1",
             {"ob", "mail", "outbound",
              "Mail relay outbound can't run: listen tcp :2525: address already in use"}}}},
          {"relay runs", [](World& w) { w.mailStatus["r1"] = ""; }, {}},
          // The failing reverse DNS, HELO and port 25 findings never come back as "mailfind:".
          {"sending setup fails",
           [](World& w) {
             model::MailCheck c;
             c.Port25 = "blocked";
             w.mailChecks["r1"] = c;
           },
           {{"mailptr:r1",
             {"ob", "mail", "outbound",
              "outbound: reverse DNS of 192.0.2.10 doesn't match mail.example.org, so receiving "
              "servers may reject its mail"}},
            {"mailhelo:r1",
             {"ob", "mail", "outbound",
              "outbound: mail.example.org doesn't resolve to 192.0.2.10"}},
            {"mail25:r1",
             {"ob", "mail", "outbound",
              "outbound: can't connect out on port 25 from 192.0.2.10"}}}},
          {"port 25 not checked",
           [](World& w) {
             model::MailCheck c = goodCheck();
             c.Port25 = "";
             w.mailChecks["r1"] = c;
           },
           {}},
          {"domain findings: failures and missing records, with their hints",
           [](World& w) {
             model::MailCheck c = goodCheck();
             c.Domains["example.org"] = {
                 verdict("none", "no SPF record", "Publish v=spf1 ip4:192.0.2.10 -all."),
                 verdict("fail", "p=reject but nothing aligns"), verdict("none", "no policy")};
             c.Domains["example.net"] = {verdict("pass", "ok"), verdict("warn", "p=none"),
                                         verdict("fail", "bad policy file")};
             w.mailChecks["r1"] = c;
           },
           {{"mailfind:r1:spf:example.org",
             {"ob", "mail", "outbound",
              "outbound: SPF: no SPF record. Publish v=spf1 ip4:192.0.2.10 -all."}},
            {"mailfind:r1:dmarc:example.org",
             {"ob", "mail", "outbound", "outbound: DMARC: p=reject but nothing aligns"}},
            {"mailfind:r1:mtasts:example.net",
             {"ob", "mail", "outbound", "outbound: MTA-STS: bad policy file"}}}},
          {"disabled relay",
           [](World& w) {
             w.relay("r1").Enabled = false;
             w.mailStatus["r1"] = "stopped";
             w.mailChecks["r1"] = model::MailCheck{};
           },
           {}},
          // The edge checks DNS, so a DKIM key is still judged while the relay's site is away.
          {"DKIM key missing while the relay's site is offline",
           [](World& w) {
             w.quiet = "s2";
             w.mailStatus["r1"] = "stopped";
             model::MailCheck c;
             c.DKIM["k1"] = "missing";
             w.mailChecks["r1"] = c;
           },
           {{"site:s2", {"ob", "site", "lab", "Site lab has not contacted Lanterfell for 1m30s"}},
            {"dkim:k1", missing}}},
          {"DKIM key published",
           [](World& w) {
             model::MailCheck c = goodCheck();
             c.DKIM["k1"] = "published";
             w.mailChecks["r1"] = c;
           },
           {}},
          {"the first enabled relay of the key's organization decides",
           [](World& w) {
             w.relay("r1").Enabled = false;
             w.relays.push_back(makeRelay("r2", "second"));
             w.relays.push_back(makeRelay("r3", "third"));
             model::MailCheck c = goodCheck();
             c.DKIM["k1"] = "missing";
             w.mailChecks["r1"] = c;
             c.DKIM["k1"] = "mismatch";
             w.mailChecks["r2"] = c;
             w.mailChecks["r3"] = goodCheck();
           },
           {{"dkim:k1",
             {"ob", "mail", "example.org",
              "DKIM key lf1._domainkey.example.org is mismatch in DNS, so signed mail will fail "
              "verification"}}}},
          {"a relay of another organization does not judge the key",
           [](World& w) {
             w.relay("r1").OrgID = "oa";
             model::MailCheck c = goodCheck();
             c.DKIM["k1"] = "missing";
             w.mailChecks["r1"] = c;
           },
           {}},
      });
}

// The alert loop stays out of the way: only the evaluations a test runs change the open alerts.
Options quietLoop() {
  Options o = TestServer::testOptions();
  o.AlertInterval = std::chrono::hours(1);
  return o;
}

// Open alerts as an earlier run left them in the store, which the server loads when it starts.
void storeOpenAlerts(TestServer& ts, const std::vector<std::string>& keys) {
  alertWrites writes;
  for (const std::string& key : keys) {
    alertState a;
    a.Key = key;
    writes.save.push_back(a);
  }
  ASSERT_TRUE(ts.server().events().writeAlerts(writes));
}

TEST(Problems, VanishedProblemsAreJudgedOnceTheirAgentReported) {
  TestServer ts(quietLoop());
  World w = reportingWorld();
  w.status["m2"] = {};
  w.mailChecks["r2"] = goodCheck();
  w.relays.push_back(makeRelay("r2", "second"));
  struct Key {
    std::string key;
    bool judgeable;
  };
  const std::vector<Key> keys = {
      {"port:m1", false},
      {"port:m2", true},
      {"port:gone", true},
      {"cert:m1", false},
      {"target:m1:0", false},
      {"target:m2:3", true},
      {"target:gone:0", true},
      {"mail:r1", false},
      {"mail:gone", true},
      {"mailptr:r1", false},
      {"mailhelo:r1", false},
      {"mail25:r1", false},
      {"mail25:r2", true},
      {"mailfind:r1:spf:example.org", false},
      {"mailfind:r2:spf:example.org", true},
      {"mailfind:gone:blocklist", true},
      {"dkim:k1", true},
      {"edge:e1@", true},
      {"edge:e1@oa", true},
      {"site:s1", true},
      {"spike:m1", true},
      {"quota:m1", true},
      {"dmarcrate:ob:example.org", true},
  };
  std::vector<std::string> open;
  for (const Key& k : keys) {
    open.push_back(k.key);
  }
  storeOpenAlerts(ts, open);
  problemScan scan = findProblems(ts.server(), put(ts, w));
  ASSERT_EQ(scan.table, problemTable{}) << "every open alert's problem has vanished";
  for (const Key& k : keys) {
    EXPECT_EQ(scan.judgeable.contains(k.key), k.judgeable) << k.key;
  }
  // An empty run error is still a report of the relay; without any check no DKIM key is judged.
  ts.restart();
  w.mailStatus["r1"] = "";
  reportSite(ts, w, w.site("s2"));
  scan = findProblems(ts.server(), w.now);
  EXPECT_TRUE(scan.judgeable.contains("mail:r1"));
  EXPECT_FALSE(scan.judgeable.contains("dkim:k1"));
}

TEST(Problems, AfterARestartAPortProblemWaitsForItsEdgeToReport) {
  TestServer ts(quietLoop());
  model::Edge edge = makeEdge(newID(), "north", Time::now());
  model::Mapping m = makeMapping(newID(), "oa", "web", {});
  m.EdgeID = edge.ID;
  changeState(ts, [&](state& st) {
    st.Edges.push_back(edge);
    st.Mappings.push_back(m);
  });
  const std::string key = "port:" + m.ID;
  // Whether the open alert's vanished problem is judged, and how many problems are listed.
  auto judged = [&] {
    problemScan scan = findProblems(ts.server(), Time::now());
    return std::pair(scan.judgeable.contains(key), scan.table.size());
  };
  Reply reported = ts.call(
      "POST", "/edge/report",
      R"({"status":{")" + m.ID + R"(":{"error":"listen tcp :443: bind: address already in use"}}})",
      bearerOf(edge.Token));
  ASSERT_EQ(reported.status, 200) << reported.body;
  evaluateAlertsAt(ts.server(), Time::now());
  problemScan listed = findProblems(ts.server(), Time::now());
  EXPECT_EQ(listed.table.size(), 1u);
  EXPECT_TRUE(listed.table.contains(key));

  ts.restart();
  EXPECT_EQ(judged(), std::pair(false, size_t{0})) << "gone from the table, but not judged";

  Reply r =
      ts.call("POST", "/edge/report",
              boost::json::serialize(boost::json::object{{"status", {{m.ID, {{"error", ""}}}}}}),
              bearerOf(edge.Token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(judged(), std::pair(true, size_t{0}));
}

}  // namespace
}  // namespace test
}  // namespace lf

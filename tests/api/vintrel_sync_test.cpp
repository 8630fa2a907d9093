// Monitor synchronisation against the monitoring-server stand-in: monitors created for the
// health-checked mappings, drifted ones updated with the server's own keys kept, strays
// deleted, hand-made ones left alone, the monitoring server's errors and the outbound guard in
// the status record, the sync-now route and the loop.

#include <gtest/gtest.h>

#include <set>

#include "api/fixtures.hpp"
#include "standins/vintrel_standin.hpp"

namespace lf::test {
namespace {

using standins::Answer;
using standins::RecordedRequest;
using standins::VintrelStandin;

const std::string kSyncNow = "/api/admin/settings/vintrel-sync";
const std::string kMonitors = "/api/v1/monitors";

// Leaves the health settings at their defaults, with which a TCP or HTTPS mapping is checked every
// 30 seconds. The edge is the one that Sync creates.
model::Mapping mapping(const std::string& id, const std::string& name, const std::string& proto,
                       int64_t port, const std::string& hostname = "") {
  model::Mapping m;
  m.ID = id;
  m.Name = name;
  m.Proto = proto;
  m.EdgeID = "e1";
  m.Port = port;
  m.Hostname = hostname;
  m.Enabled = true;
  return m;
}

struct Sync {
  explicit Sync(Options o = TestServer::testOptions()) : ts(std::move(o)) {
    admin = cookieOf(adminCookie(ts));
    changeState(ts, [](state& st) {
      model::Edge e;
      e.ID = "e1";
      e.Name = "edge";
      // The private address comes first on purpose: monitor targets must use the public one, which
      // shows in the ssh monitor's target below.
      e.IPs = {"10.0.0.5", "203.0.113.7"};
      st.Edges.push_back(e);
    });
  }

  // Saves the synchronisation settings through the settings route.
  Reply configure(bool enabled, bool allowPrivate, std::string_view key) {
    // The policy and public flags are fixed here and turn up again in the monitor bodies expected
    // below.
    boost::json::object vintrel{{"enabled", enabled}, {"url", v.url("/")},
                                {"token", key},       {"policyId", "oncall"},
                                {"public", true},     {"allowPrivate", allowPrivate}};
    return ts.call("PUT", "/api/admin/settings",
                   json::encode(json::Value(boost::json::object{{"vintrel", vintrel}})), admin);
  }
  void enable(std::string_view key = VintrelStandin::kAdminKey) {
    // A failed ASSERT leaves only this helper. The calling test goes on and fails at its own
    // checks.
    ASSERT_EQ(configure(true, true, key).body, kOKBody);
  }
  Reply syncNow() { return ts.call("POST", kSyncNow, "", admin); }
  void addMappings(const std::vector<model::Mapping>& ms) {
    changeState(ts,
                [&](state& st) { st.Mappings.insert(st.Mappings.end(), ms.begin(), ms.end()); });
  }
  void editMapping(const std::string& id, const std::function<void(model::Mapping&)>& edit) {
    // The id has to exist, because the result of the search is used without a check.
    changeState(ts, [&](state& st) { edit(*findByID(st.Mappings, id)); });
  }
  // Maps a mapping's ID to the id its monitor has on the monitoring server.
  std::map<std::string, std::string> remembered() { return stateOf(ts).Settings.Vintrel.Monitors; }
  json::Value status() {
    return ts.call("GET", "/api/admin/settings", "", admin).json().at("vintrelSync");
  }
  // The requests the stand-in got since the count given.
  std::vector<RecordedRequest> since(size_t from) {
    auto all = v.requests();
    // The count must come from an earlier look at the same log, so it can't exceed the log's size.
    // Both iterators belong to the one local copy.
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  VintrelStandin v;  // before the server: it outlives the server's loop
  TestServer ts;
  Headers admin;
};

std::vector<std::string> methods(const std::vector<RecordedRequest>& rs) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : rs) {
    out.push_back(r.method + " " + r.target);
  }
  return out;
}

TEST(VintrelSync, CreatesOneMonitorPerHealthCheckedMapping) {
  Sync s;
  s.enable();
  model::Mapping shop = mapping("m1", "shop", "https", 443, "shop.example.com");
  shop.Auth.Password = true;
  shop.HealthPath = "/up";
  model::Mapping ssh = mapping("m2", "ssh", "tcp", 22);
  // Five seconds is below what a monitor gets: the interval sent for it is 10.
  ssh.HealthSeconds = 5;
  model::Mapping dns = mapping("m3", "dns", "udp", 53);
  model::Mapping off = mapping("m4", "off", "tcp", 2222);
  off.Enabled = false;
  model::Mapping unchecked = mapping("m5", "unchecked", "tcp", 2223);
  unchecked.HealthSeconds = -1;
  // Only shop and ssh qualify. The others are left out for being UDP, for being disabled, and for
  // a negative health interval.
  s.addMappings({shop, ssh, dns, off, unchecked});
  const json::Value byHand = boost::json::object{{"id", "hand"}, {"name", "by hand"}};
  s.v.putMonitor("hand", byHand);

  Reply r = s.syncNow();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("error"), "");
  EXPECT_EQ(r.json().at("monitors"), 2);
  // The zero time stands for a round that has not happened yet.
  EXPECT_NE(r.json().at("at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(s.status(), r.json());

  auto calls = s.v.requests();
  // The list is fetched first, then the monitors are created in the order of the mappings.
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"GET " + kMonitors, "POST " + kMonitors,
                                                      "POST " + kMonitors}));
  for (const RecordedRequest& call : calls) {
    EXPECT_EQ(call.header("Authorization"), "Bearer " + std::string(VintrelStandin::kAdminKey));
  }
  EXPECT_EQ(calls[1].header("Content-Type"), "application/json");
  // Compared as text, so the order of the keys counts as well. An HTTPS mapping becomes an http
  // check of its hostname and health path, without a port in the target. With no interval of its
  // own it gets 30 seconds.
  EXPECT_EQ(calls[1].body, R"({"name":"shop","kind":"http","target":"https://shop.example.com/up",)"
                           R"("intervalS":30,"expect":"200-399","policyId":"oncall","public":true,)"
                           R"("allowPrivate":true,"enabled":true})");
  // A TCP mapping is checked at the edge's address and its port, and expects no HTTP status.
  EXPECT_EQ(calls[2].body,
            R"({"name":"ssh","kind":"tcp","target":"203.0.113.7:22","intervalS":10,"expect":"",)"
            R"("policyId":"oncall","public":true,"allowPrivate":true,"enabled":true})");

  auto known = s.remembered();
  ASSERT_EQ(known.size(), 2u);
  auto monitors = s.v.monitors();
  EXPECT_EQ(monitors.at(known.at("m1")).at("name"), "shop");
  EXPECT_EQ(monitors.at(known.at("m2")).at("name"), "ssh");
  // Untouched, although no mapping matches it.
  EXPECT_EQ(monitors.at("hand"), byHand);
  EXPECT_EQ(monitors.size(), 3u);

  // The remembered ids never leave through the settings document, and survive a restart.
  std::string doc = s.ts.call("GET", "/api/admin/settings", "", s.admin).body;
  EXPECT_EQ(doc.find(known.at("m1")), std::string::npos) << doc;
  s.ts.restart();
  // The ids have to outlast a restart. Without them the server could no longer tell its own
  // monitors from hand-made ones.
  EXPECT_EQ(s.remembered(), known);
}

TEST(VintrelSync, UpdatesDriftedMonitorsKeepingTheServersOwnKeys) {
  Sync s;
  s.enable();
  model::Mapping ssh = mapping("m1", "ssh", "tcp", 22);
  ssh.HealthSeconds = 30;
  s.addMappings({ssh});
  ASSERT_EQ(s.syncNow().status, 200);
  const std::string id = s.remembered().at("m1");

  // Keys the server added stay; a key it left out or sent as null counts as the zero value.
  json::Value onServer = s.v.monitors().at(id);
  // Adds a key of the server's own and removes "expect", which is empty for a TCP monitor. Neither
  // may count as drift.
  onServer.as_object()["uptime"] = 99.5;
  onServer.as_object().erase("expect");
  onServer.as_object()["public"] = true;
  s.v.putMonitor(id, onServer);
  size_t before = s.v.requests().size();
  ASSERT_EQ(s.syncNow().status, 200);
  // Fetching the list is all that happens. If a missing key counted as a difference, each round
  // would send a needless update.
  EXPECT_EQ(methods(s.since(before)), (std::vector<std::string>{"GET " + kMonitors}));

  // Raised to the minimum of 10, which differs from the 30 on the server, so this is real drift.
  s.editMapping("m1", [](model::Mapping& m) { m.HealthSeconds = 5; });
  before = s.v.requests().size();
  ASSERT_EQ(s.syncNow().status, 200);
  auto calls = s.since(before);
  ASSERT_EQ(methods(calls),
            (std::vector<std::string>{"GET " + kMonitors, "PUT " + kMonitors + "/" + id}));
  // The update starts from the object as it was listed: uptime stays, the interval changes, and
  // "expect" is still missing because it was not what differed.
  json::Value want = onServer;
  want.as_object()["intervalS"] = 10;
  EXPECT_EQ(json::parse(calls[1].body).value(), want);
  EXPECT_EQ(s.v.monitors().at(id), want);
  EXPECT_EQ(s.remembered(), (std::map<std::string, std::string>{{"m1", id}}));

  // The next round finds nothing to do, so the update has really settled the difference.
  before = s.v.requests().size();
  ASSERT_EQ(s.syncNow().status, 200);
  EXPECT_EQ(methods(s.since(before)), (std::vector<std::string>{"GET " + kMonitors}));
}

TEST(VintrelSync, DeletesStraysAndRecreatesMonitorsDeletedByHand) {
  Sync s;
  s.enable();
  s.addMappings({mapping("m1", "one", "tcp", 22), mapping("m2", "two", "tcp", 23)});
  ASSERT_EQ(s.syncNow().status, 200);
  auto first = s.remembered();
  s.v.putMonitor("hand", boost::json::object{{"id", "hand"}, {"name", "by hand"}});
  // m2's monitor is deleted on the monitoring server, m1 goes away here, and one remembered
  // monitor is already gone on both sides.
  ASSERT_EQ(request("DELETE", s.v.url(kMonitors + "/" + first.at("m2")), "",
                    bearerOf(std::string(VintrelStandin::kAdminKey)))
                .status,
            204);
  // Two kinds of stray: m1's monitor still exists on the server, while "mon-gone" exists only in
  // the remembered ids.
  changeState(s.ts, [](state& st) {
    std::erase_if(st.Mappings, [](const model::Mapping& m) { return m.ID == "m1"; });
    st.Settings.Vintrel.Monitors["gone"] = "mon-gone";
  });

  // Counted after the delete made by hand above, so that request is not taken for one of the
  // round's.
  size_t before = s.v.requests().size();
  Reply r = s.syncNow();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("monitors"), 1);
  auto calls = methods(s.since(before));
  // A multiset checks what was sent and how often, but leaves the order open.
  EXPECT_EQ(std::multiset<std::string>(calls.begin(), calls.end()),
            (std::multiset<std::string>{"GET " + kMonitors, "POST " + kMonitors,
                                        "DELETE " + kMonitors + "/" + first.at("m1"),
                                        "DELETE " + kMonitors + "/mon-gone"}));
  auto known = s.remembered();
  // Both strays are forgotten, also the one whose monitor was already gone. Otherwise each later
  // round would try to delete it again.
  ASSERT_EQ(known.size(), 1u);
  // The remembered id was no longer in the list, so the monitor was created anew and got another
  // id.
  EXPECT_NE(known.at("m2"), first.at("m2"));
  auto monitors = s.v.monitors();
  EXPECT_EQ(std::set<std::string>({known.at("m2"), "hand"}),
            (std::set<std::string>{monitors.begin()->first, std::next(monitors.begin())->first}));
  EXPECT_EQ(monitors.size(), 2u);
}

TEST(VintrelSync, TheMonitoringServersErrorsReachTheStatusRecord) {
  struct Case {
    std::string name;
    std::string_view key;
    std::optional<Answer> forced;
    std::string message;
  };
  // The first two cases are decided by the key, the last two by a forced answer. A JSON object is
  // refused even though it contains a list, since the list itself has to be the whole answer.
  const std::vector<Case> cases = {
      {"key rejected", "nonsense", std::nullopt, "Vintrel rejected the API key"},
      {"key without administrator rights", VintrelStandin::kPlainKey, std::nullopt,
       "Vintrel needs an administrator's API key to manage monitors"},
      {"server failing", VintrelStandin::kAdminKey,
       Answer{.status = 503, .reason = "Service Unavailable", .body = "  database is down\n"},
       "Vintrel answered 503 Service Unavailable database is down"},
      {"answer that is no list", VintrelStandin::kAdminKey,
       Answer{.status = 200, .reason = "OK", .body = R"({"monitors":[]})"},
       "Vintrel's monitor list is not a JSON list"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that status and request log start empty.
    Sync s;
    // Saving accepts a bad key. It only shows when a round uses it.
    s.enable(c.key);
    s.addMappings({mapping("m1", "ssh", "tcp", 22)});
    s.v.force(c.forced);
    Reply r = s.syncNow();
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, errorBody(c.message)) << c.name;
    EXPECT_EQ(s.status().at("error").as_string(), c.message) << c.name;
    EXPECT_EQ(s.status().at("monitors"), 0) << c.name;
    // Nothing else is tried when the list fails.
    EXPECT_EQ(methods(s.v.requests()), (std::vector<std::string>{"GET " + kMonitors})) << c.name;
  }
}

TEST(VintrelSync, OneMonitorsFailureLeavesTheOthersDone) {
  Sync s;
  s.enable();
  s.addMappings({mapping("m1", "one", "tcp", 22), mapping("m2", "two", "tcp", 23),
                 mapping("m3", "three", "tcp", 24)});
  ASSERT_EQ(s.syncNow().status, 200);
  auto first = s.remembered();
  // Both drifted monitors fail to update; the new one is created and the stray deleted anyway.
  s.v.force(Answer{.status = 500, .reason = "Internal Server Error", .body = "disk full"}, "PUT");
  // Prepares three changes for one round: m1 and m2 move from 30 to 60 seconds, m3 goes away and
  // m4 is new. Only PUT requests are forced to fail, so the list, the create and the delete still
  // work.
  changeState(s.ts, [](state& st) {
    for (model::Mapping& m : st.Mappings) {
      m.HealthSeconds = 60;
    }
    std::erase_if(st.Mappings, [](const model::Mapping& m) { return m.ID == "m3"; });
    st.Mappings.push_back(mapping("m4", "four", "tcp", 25));
  });
  Reply r = s.syncNow();
  const std::string message =
      "one: Vintrel answered 500 Internal Server Error disk full\n"
      "two: Vintrel answered 500 Internal Server Error disk full";
  EXPECT_EQ(r.status, 400);
  // The route's answer starts with a capital letter, "One: ...", while the status record below
  // keeps the text as it was collected. Each failure has its own line, beginning with the
  // mapping's name.
  EXPECT_EQ(r.json().at("error").as_string(), "O" + message.substr(1));
  EXPECT_EQ(s.status().at("error").as_string(), message);
  // Counts m1, m2 and m4. A monitor that could not be updated still exists and is still counted.
  EXPECT_EQ(s.status().at("monitors"), 3);
  auto known = s.remembered();
  EXPECT_EQ(known.size(), 3u);
  // The id survives the failed update, so the next round can try again instead of creating a
  // second monitor.
  EXPECT_EQ(known.at("m1"), first.at("m1"));
  EXPECT_TRUE(s.v.monitors().contains(known.at("m4")));
  EXPECT_FALSE(s.v.monitors().contains(first.at("m3")));
}

TEST(VintrelSync, TheGuardRefusesALoopbackServerUnlessPrivateAddressesAreAllowed) {
  Sync s;
  ASSERT_EQ(s.configure(true, false, VintrelStandin::kAdminKey).body, kOKBody);
  s.addMappings({mapping("m1", "ssh", "tcp", 22)});
  Reply r = s.syncNow();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("Not allowed: that address is on an internal network"));
  // Same text as in the answer above, except for the capital letter that the route puts in front.
  EXPECT_EQ(s.status().at("error"), "not allowed: that address is on an internal network");
  EXPECT_TRUE(s.v.requests().empty());
}

TEST(VintrelSync, SyncNowNeedsSynchronisationTurnedOn) {
  Sync s;
  // The address and key are good, so only the switch can be the reason for the refusal.
  ASSERT_EQ(s.configure(false, true, VintrelStandin::kAdminKey).body, kOKBody);
  s.addMappings({mapping("m1", "ssh", "tcp", 22)});
  Reply r = s.syncNow();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("Turn on Vintrel monitors and save the settings first."));
  EXPECT_TRUE(s.v.requests().empty());
  // A refused request is not a round, so the record still says that none has taken place.
  EXPECT_EQ(s.status().at("at"), "0001-01-01T00:00:00Z");
}

TEST(VintrelSync, TheLoopKeepsMonitorsInLine) {
  Options o = TestServer::testOptions();
  // Short enough that the 200 milliseconds waited below would cover about ten rounds.
  o.VintrelInterval = std::chrono::milliseconds(20);
  Sync s(o);
  s.addMappings({mapping("m1", "ssh", "tcp", 22)});
  // While synchronisation is off the loop calls nothing.
  ASSERT_EQ(s.configure(false, true, VintrelStandin::kAdminKey).body, kOKBody);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(s.v.requests().empty());

  s.enable();
  // The settings are saved without a call to sync-now, so only the loop can have created this
  // monitor.
  EXPECT_TRUE(waitUntil([&] { return s.v.monitors().size() == 1; }, std::chrono::seconds(10)));
  // Waited for separately, since an id can be stored only after the server has created the
  // monitor. Clearing the mappings earlier could catch a round halfway through.
  EXPECT_TRUE(waitUntil([&] { return s.remembered().size() == 1; }, std::chrono::seconds(10)));
  changeState(s.ts, [](state& st) { st.Mappings.clear(); });
  EXPECT_TRUE(waitUntil([&] { return s.v.monitors().empty(); }, std::chrono::seconds(10)));
  // The remembered id has to go as well, again checked after the monitor itself has disappeared.
  EXPECT_TRUE(waitUntil([&] { return s.remembered().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(s.status().at("error"), "");
}

}  // namespace
}  // namespace lf::test

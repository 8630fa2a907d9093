// Agent reports against the real server: mapping status kept or dropped, traffic totals and
// rows, the finish rules (which reports raise the version, which save, which store nothing),
// update requests ending, tokens of the wrong kind, and hostile bodies.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "api/dbfile.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "base/crypto.hpp"
#include "server/http/reply.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

// Each call draws a new ID, token and auth key, so two edges put in one state can't be confused by
// any of them. The record exists just in the test until changeState copies it into the server.
model::Edge makeEdge(const std::string& name) {
  model::Edge e;
  e.ID = newID();
  e.Name = name;
  e.Token = randHex(24);
  e.AuthKey = randHex(32);
  e.TunnelAddr = "edge.example.com:51820";
  return e;
}

model::Site makeSite(const std::string& orgID, const std::string& name) {
  model::Site s;
  s.ID = newID();
  s.OrgID = orgID;
  s.Name = name;
  s.Token = randHex(24);
  return s;
}

// edgeID decides whose reports count for the mapping, while siteID goes into its one target. The
// name comes from the port, so 5001 gives "port 5001", which keeps the mappings of one test apart.
model::Mapping makeMapping(const std::string& orgID, const std::string& edgeID,
                           const std::string& siteID, int64_t port) {
  model::Mapping m;
  m.ID = newID();
  m.OrgID = orgID;
  m.Name = "port " + std::to_string(port);
  m.Proto = "tcp";
  m.EdgeID = edgeID;
  m.BindIP = "0.0.0.0";
  m.Port = port;
  m.Targets = {{siteID, "127.0.0.1", 8000}};
  m.Enabled = true;
  return m;
}

// The relay names both a site and an edge because the two agents report different things about it:
// the edge sends the result of its mail checks, the site sends the relay's error.
model::MailEgress makeRelay(const std::string& orgID, const std::string& siteID,
                            const std::string& edgeID) {
  model::MailEgress r;
  r.ID = newID();
  r.OrgID = orgID;
  r.Name = "mail";
  r.SiteID = siteID;
  r.EdgeID = edgeID;
  r.Listen = "127.0.0.1:2525";
  r.SourceIP = "192.0.2.10";
  r.HeloName = "mail.example.com";
  r.Enabled = true;
  return r;
}

// An edge with a local site and two mappings, a second edge with one mapping, a site of the
// organization and one mail relay on each edge.
struct Net : TwoOrgs {
  // Members are initialized in the order they are declared, so the edges and the site must stay
  // above the mappings and relays that take their IDs. org comes from the base TwoOrgs, which is
  // built before all of them.
  model::Edge edge = makeEdge("edge a");
  model::Edge far = makeEdge("edge b");
  model::Site site = makeSite(org, "office");
  // Starts out blank and is filled in by the constructor, since makeSite sets neither Local nor
  // EdgeID. It gets no OrgID and no token here.
  model::Site local;
  model::Mapping a = makeMapping(org, edge.ID, site.ID, 5000);
  model::Mapping b = makeMapping(org, edge.ID, site.ID, 5001);
  model::Mapping c = makeMapping(org, far.ID, site.ID, 5002);
  model::MailEgress relay = makeRelay(org, site.ID, edge.ID);
  model::MailEgress farRelay = makeRelay(org, site.ID, far.ID);

  Net() {
    local.ID = newID();
    local.Name = "edge a (this machine)";
    local.Local = true;
    local.EdgeID = edge.ID;
    // The server gets copies. The members keep the values they were built with, so use them for
    // IDs and tokens, and read through heldEdge, heldSite or tables to see what a report changed.
    changeState(ts, [&](state& st) {
      st.Edges.insert(st.Edges.end(), {edge, far});
      st.Sites.insert(st.Sites.end(), {local, site});
      st.Mappings.insert(st.Mappings.end(), {a, b, c});
      st.MailEgress.insert(st.MailEgress.end(), {relay, farRelay});
    });
  }

  Reply edgeReport(const std::string& body) { return post("/edge/report", edge.Token, body); }
  Reply siteReport(const std::string& body) { return post("/site/report", site.Token, body); }
  // Takes path and token separately so that a test can pair a route with the wrong agent's token.
  // edgeReport and siteReport use it with the matching one.
  Reply post(const std::string& path, const std::string& token, const std::string& body) {
    return ts.call("POST", path, body, bearerOf(token));
  }
  int64_t version() { return stateOf(ts).Version; }
  // The records as the server holds them, with what a report keeps unsaved.
  model::Edge heldEdge() { return *findIn(heldState(ts).Edges, edge.ID); }
  model::Site heldSite() { return *findIn(heldState(ts).Sites, site.ID); }
  // The record as the database file holds it now.
  json::Value onDisk(std::string_view kind, const std::string& id) {
    // A new connection for every call reads what has been written to the file so far, apart from
    // the server's memory. A missing row comes back as JSON null, on which text() throws, because
    // null is not an object.
    sqlite::Conn conn = openDisk(ts.dir());
    auto row = rowData(conn, kind, id);
    return row ? json::parse(*row).value() : json::Value();
  }
  template <class F>
  auto tables(F&& read) {
    // Runs the reader on the presence tables, which hold what reports say about mappings,
    // containers, relays and discovered services. The auto return type drops references, so the
    // caller gets a value of its own.
    return readPresence(ts, std::forward<F>(read));
  }
};

// A missing key and a value that isn't a string both give "". A comparison with "" therefore
// passes for an absent field as well as for an empty one.
std::string text(const json::Value& v, std::string_view key) {
  const auto* found = v.as_object().if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : "";
}

// The result refers into doc, so the caller must keep the parsed document in a variable for as
// long as it uses the view.
const boost::json::object& mappingView(const json::Value& doc, const std::string& id) {
  for (const auto& m : doc.at("mappings").as_array()) {
    if (m.at("id").as_string() == id) {
      return m.as_object();
    }
  }
  // A static object keeps the returned reference valid after a miss. ADD_FAILURE is used because
  // the fatal assertions of GoogleTest can't stand in a function that returns a value. The
  // caller's next at() on the empty object then throws.
  static const boost::json::object none;
  ADD_FAILURE() << "no mapping " << id;
  return none;
}

TEST(AgentReports, StatusIsKeptPerReportedMappingAndDroppedWhenOmitted) {
  Net n;
  // One body carries three entries: a and b belong to the reporting edge, c to the other one. The
  // reply is still 200, so a foreign entry is skipped and doesn't fail the report.
  Reply r = n.edgeReport(boost::json::serialize(
      boost::json::object{{"status",
                           {{n.a.ID, {{"error", ""}, {"cert", "valid"}}},
                            {n.b.ID, {{"error", "listen tcp :5001: address already in use"}}},
                            {n.c.ID, {{"error", "not mine"}}}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kOKBody);
  EXPECT_TRUE(
      n.tables([&](const AgentPresence& p) { return p.mappingStatus(n.a.ID).has_value(); }));
  EXPECT_EQ(n.tables([&](const AgentPresence& p) { return p.mappingStatus(n.b.ID)->Error; }),
            "listen tcp :5001: address already in use");
  EXPECT_FALSE(n.tables([&](const AgentPresence& p) {
    return p.mappingStatus(n.c.ID).has_value();
  })) << "another edge's mapping";

  // This report names a alone. The status set is replaced as a whole, so b loses the listen error
  // it had from the first report.
  ASSERT_EQ(n.edgeReport(boost::json::serialize(boost::json::object{
                             {"status", {{n.a.ID, {{"error", ""}, {"cert", "valid"}}}}}}))
                .status,
            200);
  json::Value doc = n.ts.call("GET", n.path("/state"), "", n.admin).json();
  const auto& shown = mappingView(doc, n.a.ID);
  EXPECT_TRUE(shown.at("statusKnown").as_bool());
  EXPECT_EQ(boost::json::serialize(shown.at("status")), R"({"error":"","cert":"valid"})");
  // A dropped mapping shows the same empty error as a healthy one. statusKnown is what tells "no
  // error" from "nothing reported".
  const auto& dropped = mappingView(doc, n.b.ID);
  EXPECT_FALSE(dropped.at("statusKnown").as_bool());
  EXPECT_EQ(boost::json::serialize(dropped.at("status")), R"({"error":""})");
}

TEST(AgentReports, EdgeContainersGoToItsLocalSitesAndNewMappingsCount) {
  Net n;
  // Containers are filed under the site whose EdgeID is the reporting edge. The office site gets
  // none, although the mappings of this edge point at it.
  ASSERT_EQ(n.edgeReport(R"({"containers":[{"id":"c1","image":"redis"}]})").status, 200);
  EXPECT_TRUE(n.tables([&](const AgentPresence& p) { return p.containers(n.site.ID).empty(); }));
  auto local = n.tables([&](const AgentPresence& p) { return p.containers(n.local.ID); });
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local.at(0).Image, "redis");

  // A mapping that arrives after the edge's first report is one of its mappings at the next.
  model::Mapping d = makeMapping(n.org, n.edge.ID, n.site.ID, 5003);
  changeState(n.ts, [&](state& st) { st.Mappings.push_back(d); });
  ASSERT_EQ(n.edgeReport(R"({"status":{")" + d.ID + R"(":{"error":""}}})").status, 200);
  EXPECT_TRUE(n.tables([&](const AgentPresence& p) { return p.mappingStatus(d.ID).has_value(); }));
}

TEST(AgentReports, StatsAddUpInTotalsAndTrafficRows) {
  Net n;
  // The total starts above zero so that adding to it can be told from replacing it.
  changeState(n.ts, [&](state& st) { st.Totals[n.a.ID] = Total{100, 1000, 2000}; });
  // For conns = 5 this reports 50 bytes in and 100 out. The source row carries fixed bytes, 1 in
  // and 2 out, so its sums can't be mistaken for those of the mapping. The entry for c is there to
  // be ignored.
  auto stats = [&](int64_t conns) {
    boost::json::object stat{{"conns", conns}, {"bytesIn", conns * 10}, {"bytesOut", conns * 20}};
    boost::json::object withSources = stat;
    withSources["sources"] = boost::json::array{
        {{"ip", "203.0.113.7"}, {"conns", conns}, {"bytesIn", 1}, {"bytesOut", 2}}};
    return boost::json::serialize(boost::json::object{
        {"stats", {{n.a.ID, withSources}, {n.c.ID, stat}}}, {"statsSeconds", 30.5}});
  };
  ASSERT_EQ(n.edgeReport(stats(5)).status, 200);
  ASSERT_EQ(n.edgeReport(stats(7)).status, 200);

  state st = stateOf(n.ts);
  ASSERT_TRUE(st.Totals.contains(n.a.ID));
  // Reports of 5 and 7 connections add 12 to the stored 100. Bytes in are 1000 + 50 + 70 = 1120,
  // bytes out 2000 + 100 + 140 = 2240.
  EXPECT_EQ(st.Totals.at(n.a.ID).Conns, 112);
  EXPECT_EQ(st.Totals.at(n.a.ID).BytesIn, 1120);
  EXPECT_EQ(st.Totals.at(n.a.ID).BytesOut, 2240);
  EXPECT_FALSE(st.Totals.contains(n.c.ID)) << "a mapping of another edge counts nothing";

  sqlite::Conn conn = openEvents(n.ts.dir());
  // Gives the number of rows and their connections as one string. "1 12" means that both reports
  // were merged into a single hourly row, and that the preset total of 100 is no part of the
  // traffic rows.
  auto sum = [&](std::string_view table) {
    return column(conn, "SELECT COUNT(*) || ' ' || SUM(conns) FROM " + std::string(table) +
                            " WHERE mapping = '" + n.a.ID + "'");
  };
  EXPECT_EQ(sum("traffic_hourly"), std::vector<std::string>{"1 12"});
  // The two reports may fall into different minutes, so the rows are summed and not counted. There
  // is no filter on the mapping: had the entries for c been stored too, the sum would be 24.
  EXPECT_EQ(column(conn, "SELECT SUM(conns) FROM traffic_minutely"),
            std::vector<std::string>{"12"});
  // The one line expected shows one address under one mapping, with 5 + 7 connections and 2 + 2
  // bytes out.
  EXPECT_EQ(column(conn,
                   "SELECT ip || ' ' || SUM(conns) || ' ' || SUM(bytes_out) FROM "
                   "traffic_sources GROUP BY mapping, ip"),
            std::vector<std::string>{"203.0.113.7 12 4"});

  json::Value doc = n.ts.call("GET", n.path("/state"), "", n.admin).json();
  EXPECT_EQ(boost::json::serialize(mappingView(doc, n.a.ID).at("total")),
            R"({"conns":112,"bytesIn":1120,"bytesOut":2240})");
}

// GET /poll?since=N waits like an agent's configuration poll and answers the version it saw.
RouteTable withPoll() {
  return [](Server& s) {
    // The test route is added to the server's real table, so the report routes stay in place
    // beside it.
    std::vector<ApiRoute> table = routes(s);
    table.push_back({"GET", "/poll", asPublic([&s](http::Request& req, http::Response& res) {
                       std::lock_guard lock(s.mu);
                       // The callback runs with the outcome of the wait. It takes s.mu for itself
                       // because it reads the version at the moment of answering, not at the
                       // moment the poll arrived. 200 means the state changed, 204 that the wait
                       // ran out.
                       s.wait(res, std::stoll(req.queryValue("since")),
                              [&s](http::Response& r, bool changed) {
                                std::lock_guard later(s.mu);
                                writeJSONText(r, changed ? 200 : 204, std::to_string(s.st.Version));
                              });
                     })});
    return table;
  };
}

TEST(AgentReports, EdgeKeyChangeWakesPollsWhileCountersOnlySave) {
  Options o = TestServer::testOptions();
  // Far above the 2 s limit checked below, so a poll that returns in time was woken by the report
  // and didn't just run out.
  o.PollWait = 10s;
  TestServer ts(o, withPoll());
  model::Edge edge = makeEdge("edge a");
  changeState(ts, [&](state& st) { st.Edges.push_back(edge); });
  auto post = [&](const std::string& body) {
    return ts.call("POST", "/edge/report", body, bearerOf(edge.Token));
  };
  auto version = [&] { return stateOf(ts).Version; };
  auto disk = [&] {
    sqlite::Conn conn = openDisk(ts.dir());
    return json::parse(*rowData(conn, "edge", edge.ID)).value();
  };

  int64_t v0 = version();
  ASSERT_EQ(post(R"({"ips":["198.51.100.4"],"stats":{}})").status, 200);
  // A changed address list and a last-seen time are written to the database without raising the
  // version, so agents waiting for a new configuration are left alone.
  EXPECT_EQ(version(), v0) << "counters only: no announcement";
  json::Value saved = disk();
  EXPECT_EQ(boost::json::serialize(saved.at("ips")), R"(["198.51.100.4"])");
  // Time() is the zero time, and its text is what a record holds before the first report is saved.
  EXPECT_NE(text(saved, "lastSeen"), Time().rfc3339()) << "the report was saved";

  std::atomic<long> answered{0};
  // The call blocks until the poll is answered, so it needs a thread of its own while this one
  // sends the report.
  std::thread poller([&] {
    Reply r = ts.call("GET", "/poll?since=" + std::to_string(v0));
    answered = r.status;
  });
  // Waits up to 500 times 10 ms, about 5 s, for the poll to be parked. If the report came first,
  // the version would already differ from v0 and the poll would show nothing about being woken.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && ts.server().hub().parked() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return ts.server().hub().parked() == 1;
  }());
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(post(R"({"publicKey":"K1"})").status, 200);
  poller.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(version(), v0 + 1);
  EXPECT_EQ(findIn(stateOf(ts).Edges, edge.ID)->PublicKey, "K1");

  ASSERT_EQ(post(R"({"publicKey":"K1"})").status, 200);
  EXPECT_EQ(version(), v0 + 1) << "the same key again announces nothing";
  // A body without publicKey counts as one with an empty key. For an edge that is a change from K1
  // to "", so it is announced and saved. A site treats an empty key differently, as the next test
  // shows.
  ASSERT_EQ(post(R"({})").status, 200);
  EXPECT_EQ(version(), v0 + 2) << "an empty key clears the stored one";
  EXPECT_EQ(findIn(stateOf(ts).Edges, edge.ID)->PublicKey, "");
  EXPECT_EQ(text(disk(), "publicKey"), "");
}

TEST(AgentReports, SiteReportKeepsAnEmptyKeyAndSavesOnlyWithANewOne) {
  Net n;
  // The stored key must not be empty, or keeping it and clearing it would look the same. v0 is
  // read after this change, so the change itself isn't counted.
  changeState(n.ts, [&](state& st) { findByID(st.Sites, n.site.ID)->PublicKey = "S1"; });
  int64_t v0 = n.version();
  boost::json::array found;
  // Hosts repeat after 250 entries but the ports run from 1000 to 1599, so all 600 entries differ.
  // The 500 found later come from a limit, not from merging duplicates.
  for (int i = 0; i < 600; ++i) {
    found.push_back({{"host", "10.0.0." + std::to_string(i % 250 + 1)},
                     {"port", 1000 + i},
                     {"proto", "tcp"},
                     {"source", "scan"}});
  }
  // Boost.JSON turns a braced list of string-keyed pairs into an object, so the container needs
  // one more pair of braces to become an array with one object in it.
  Reply r = n.siteReport(boost::json::serialize(boost::json::object{
      {"publicKey", ""},
      {"connected", {n.edge.ID}},
      {"discovered", found},
      {"containers", {{{"id", "c1"}, {"name", "web"}, {"image", "nginx"}, {"state", "up"}}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kOKBody);
  EXPECT_EQ(n.heldSite().PublicKey, "S1");
  EXPECT_EQ(n.heldSite().Connected, std::vector<std::string>{n.edge.ID});
  EXPECT_EQ(n.version(), v0);
  // The server's memory already has the new connected list while the file still shows the zero
  // time. A site report without a new key changes memory alone.
  EXPECT_EQ(text(n.onDisk("site", n.site.ID), "lastSeen"), Time().rfc3339())
      << "without a new key nothing is saved";
  EXPECT_EQ(n.tables([&](const AgentPresence& p) { return p.discovered(n.site.ID).size(); }), 500u);
  EXPECT_EQ(n.tables([&](const AgentPresence& p) { return p.containers(n.site.ID).at(0).Image; }),
            "nginx");

  // null is accepted for a list and reads as empty, so the connected edge from the first report
  // disappears. The new key raises the version once and brings the whole record to disk, last-seen
  // time included.
  ASSERT_EQ(n.siteReport(R"({"publicKey":"S2","connected":null})").status, 200);
  EXPECT_EQ(n.version(), v0 + 1);
  model::Site now = n.heldSite();
  EXPECT_EQ(now.PublicKey, "S2");
  EXPECT_TRUE(now.Connected.empty());
  json::Value disk = n.onDisk("site", n.site.ID);
  EXPECT_EQ(text(disk, "publicKey"), "S2");
  EXPECT_NE(text(disk, "lastSeen"), Time().rfc3339());
}

TEST(AgentReports, RelayChecksAndErrorsGoToTheRelaysOfTheReporter) {
  Net n;
  std::string check = R"({"checkedAt":"2026-01-02T03:04:05Z","port25":"open"})";
  // Both relays get the same check, but the reporting edge owns just the first. The entry for the
  // other must leave no trace.
  ASSERT_EQ(n.edgeReport(R"({"mailChecks":{")" + n.relay.ID + R"(":)" + check + R"(,")" +
                         n.farRelay.ID + R"(":)" + check + "}}")
                .status,
            200);
  // An empty report drops mapping statuses but not mail checks, so a check stays readable between
  // the reports that carry one.
  ASSERT_EQ(n.edgeReport("{}").status, 200);
  EXPECT_FALSE(n.tables([&](const AgentPresence& p) {
    return p.mailCheck(n.farRelay.ID).has_value();
  })) << "another edge's relay";
  EXPECT_EQ(n.tables([&](const AgentPresence& p) { return p.mailCheck(n.relay.ID)->Port25; }),
            "open")
      << "a relay without an entry keeps its check";

  // "nope" is no relay's ID. The report is accepted and the unknown entry is left out.
  ASSERT_EQ(
      n.siteReport(R"({"mailEgress":{")" + n.relay.ID + R"(":"dial: refused","nope":"x"}})").status,
      200);
  EXPECT_EQ(n.tables([&](const AgentPresence& p) { return p.relayError(n.relay.ID); }),
            std::optional<std::string>("dial: refused"));
  EXPECT_EQ(n.tables([&](const AgentPresence& p) { return p.relayError("nope"); }), std::nullopt);
  // Relay errors follow the rule for mapping status and not the one for checks: a report that
  // doesn't mention the relay clears its error.
  ASSERT_EQ(n.siteReport("{}").status, 200);
  EXPECT_EQ(n.tables([&](const AgentPresence& p) { return p.relayError(n.relay.ID); }),
            std::nullopt);
}

TEST(AgentReports, UpdateRequestEndsWithItsMessageOrANewVersion) {
  struct Case {
    std::string stored;  // version before the report
    std::string body;
    bool finished;
    std::string version, msg;
  };
  // Request u1 is pending in every row. It ends with a message carrying its own ID, or when a
  // known version changes. A message for u2 is ignored, and u1 without a message is still at work.
  // In the last row no version was known before, so 1.1 is a first sighting and not an update. A
  // body without a version keeps the stored one.
  const std::vector<Case> cases{
      {"1.0", R"({"version":"1.0","updateId":"u1","updateMsg":"failed: disk full"})", true, "1.0",
       "failed: disk full"},
      {"1.0", R"({"version":"1.1"})", true, "1.1", "updated to 1.1"},
      {"1.0", R"({"version":"1.0","updateId":"u2","updateMsg":"other request"})", false, "1.0", ""},
      {"1.0", R"({"updateId":"u1"})", false, "1.0", ""},
      {"", R"({"version":"1.1"})", false, "1.1", ""},
  };
  for (bool edgeKind : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((edgeKind ? "edge " : "site ") + c.body);
      // A new server for each row, so that nothing a former report left behind can decide the
      // next.
      Net n;
      changeState(n.ts, [&](state& st) {
        // Generic because edges and sites are different types that share these field names.
        // AutoUpdate starts as true and no body mentions it, so the check below sees a missing
        // flag stored as false.
        auto set = [&](auto& agent) {
          agent.Version = c.stored;
          agent.UpdateID = "u1";
          agent.AutoUpdate = true;
        };
        edgeKind ? set(*findByID(st.Edges, n.edge.ID)) : set(*findByID(st.Sites, n.site.ID));
      });
      int64_t v0 = n.version();
      ASSERT_EQ((edgeKind ? n.edgeReport(c.body) : n.siteReport(c.body)).status, 200);
      auto check = [&](const auto& agent) {
        EXPECT_EQ(agent.UpdateID, c.finished ? "" : "u1");
        EXPECT_EQ(agent.UpdateMsg, c.msg);
        EXPECT_EQ(agent.Version, c.version);
        EXPECT_FALSE(agent.AutoUpdate) << "the reported flag always replaces";
      };
      edgeKind ? check(n.heldEdge()) : check(n.heldSite());
      // The end of a request is announced, while a first version or a changed auto-update flag
      // alone is not.
      EXPECT_EQ(n.version(), v0 + (c.finished ? 1 : 0));
    }
  }
}

TEST(AgentReports, UpdateProgressIsKeptUntilTheNewVersionRuns) {
  Net n;
  changeState(n.ts, [&](state& st) { findByID(st.Edges, n.edge.ID)->Version = "1.0"; });
  // Reads the run anew on each call, so every check sees what the latest report left. Runs are
  // found by the agent's ID, not by the request's.
  auto run = [&] {
    return readAgentRuntime(n.ts, [&](const AgentRuntime& s) { return s.updRuns.at(n.edge.ID); });
  };
  ASSERT_EQ(n.edgeReport(R"({"version":"1.0","updateId":"u1","updateStage":"download",)"
                         R"("updatePct":40,"updateLog":["fetching"]})")
                .status,
            200);
  EXPECT_EQ(run().Stage, "download");
  EXPECT_EQ(run().Pct, 40);
  EXPECT_EQ(run().Lines, std::vector<std::string>{"fetching"});

  // Carries neither a request ID nor progress. The change from 1.0 to 1.1 alone closes the run,
  // sets it to 100 percent and adds a line after the agent's own "fetching".
  ASSERT_EQ(n.edgeReport(R"({"version":"1.1"})").status, 200);
  EXPECT_EQ(run().Stage, "done");
  EXPECT_EQ(run().Pct, 100);
  ASSERT_EQ(run().Lines.size(), 2u);
  // Just the end of the line is compared, because the server puts more text in front of it.
  EXPECT_TRUE(run().Lines[1].ends_with(" Now running 1.1")) << run().Lines[1];

  ASSERT_EQ(n.edgeReport(R"({"version":"1.1","updateId":"u1","updateStage":"download"})").status,
            200);
  EXPECT_EQ(run().Stage, "done") << "a finished run is not reopened";
}

TEST(AgentReports, TokensOfAnotherKindOrShapeAreRefused) {
  Net n;
  // A token on a local site, which takes no reports of its own.
  std::string localToken = randHex(24);
  // The token exists in the state, so its refusal below comes from the site being local and not
  // from the token being unknown.
  changeState(n.ts, [&](state& st) { findByID(st.Sites, n.local.ID)->Token = localToken; });
  struct Case {
    std::string path, token, message;
  };
  // Besides tokens of the other kind, the rows try an empty one, one with a character too many,
  // one ending in byte 0xFF, which can't occur in valid UTF-8, and one of 5000 characters. Each
  // gets the same message as any wrong token on that route.
  const std::vector<Case> cases{
      {"/edge/report", n.site.Token, "Bad edge token"},
      {"/edge/report", "", "Bad edge token"},
      {"/edge/report", n.edge.Token + "0", "Bad edge token"},
      {"/edge/report", n.edge.Token.substr(0, 47) + "\xff", "Bad edge token"},
      {"/site/report", n.edge.Token, "Bad site token"},
      {"/site/report", localToken, "Bad site token"},
      {"/site/report", std::string(5000, 'a'), "Bad site token"},
  };
  for (const Case& c : cases) {
    // The body must be valid, because a bad one is answered with 400 before the token is looked
    // at.
    Reply r = n.post(c.path, c.token, "{}");
    EXPECT_EQ(r.status, 401) << c.path << " " << c.token;
    EXPECT_EQ(r.body, errorBody(c.message));
  }
  // A refused report must not make the agent look alive, so the last-seen times stay zero.
  EXPECT_TRUE(n.heldEdge().LastSeen.isZero());
  EXPECT_TRUE(n.heldSite().LastSeen.isZero());
}

TEST(AgentReports, HostileBodiesAnswer400BeforeTheTokenAndStoreNothing) {
  Net n;
  // The brackets are balanced, so this is well-formed JSON whose trouble is its depth of 5000
  // levels.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  boost::json::array manyIPs;
  for (int i = 0; i < 65; ++i) {
    manyIPs.push_back(boost::json::value("192.0.2." + std::to_string(i)));
  }
  // Covers a body of more than 1 MiB, wrong types, a negative count, a number beyond the int64
  // range, deep nesting both inside an ignored-looking field and at the top, bodies that aren't
  // objects, no body at all, 65 addresses and a key of 300 characters.
  const std::vector<std::string> edgeBodies{
      R"({"ips":[")" + std::string(1100 * 1024, 'a') + R"("]})",
      R"({"ips":"192.0.2.1"})",
      R"({"status":[]})",
      R"({"stats":{")" + n.a.ID + R"(":{"conns":"5"}}})",
      R"({"stats":{")" + n.a.ID + R"(":{"conns":-5}}})",
      R"({"stats":{")" + n.a.ID + R"(":{"conns":99999999999999999999}}})",
      R"({"publicKey":5})",
      R"({"status":{")" + n.a.ID + R"(":{"targets":)" + deep + "}}}",
      deep,
      "[]",
      "",
      R"({"ips":)" + boost::json::serialize(manyIPs) + "}",
      R"({"publicKey":")" + std::string(300, 'k') + R"("})",
  };
  const std::vector<std::string> siteBodies{R"({"connected":"x"})", R"({"discovered":{}})",
                                            R"({"mailEgress":{"r":5}})", deep,
                                            R"({"version":")" + std::string(65, '1') + R"("})"};
  int64_t v0 = n.version();
  // Each body is sent with the right token and with a wrong one. Getting 400 both times, and not
  // 401 for the second, shows that the body is judged first.
  auto refuse = [&](const std::string& path, const std::string& token, const std::string& body) {
    Reply r = n.post(path, token, body);
    EXPECT_EQ(r.status, 400) << path << " " << body.substr(0, 80);
    EXPECT_EQ(r.body, errorBody("Invalid request body"));
  };
  for (const std::string& body : edgeBodies) {
    refuse("/edge/report", n.edge.Token, body);
    refuse("/edge/report", "wrong", body);
  }
  for (const std::string& body : siteBodies) {
    refuse("/site/report", n.site.Token, body);
    refuse("/site/report", "wrong", body);
  }
  EXPECT_EQ(n.version(), v0);
  EXPECT_TRUE(n.heldEdge().LastSeen.isZero());
  EXPECT_TRUE(n.heldSite().LastSeen.isZero());
  // Net stores no totals, so a single entry here would mean that part of a refused report got
  // through.
  EXPECT_TRUE(stateOf(n.ts).Totals.empty());
  EXPECT_TRUE(n.tables([&](const AgentPresence& p) {
    return !p.mappingStatus(n.a.ID) && !p.mappingStatus(n.b.ID) &&
           p.containers(n.local.ID).empty() && p.containers(n.site.ID).empty();
  }));
  EXPECT_EQ(n.edgeReport("{}").status, 200) << "the server still serves the agent";
}

}  // namespace
}  // namespace lf::test

// The saves of the agent paths write only the records they touched. Shown against the full
// save: random reports, polls, API-key requests and ordinary changes on the real server, with a
// second store that takes a full save of the same state whenever the server saved, must leave
// the two database files holding the same configuration; and a failed report save puts back
// everything that was not yet written.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <random>
#include <string>
#include <vector>

#include "api/dbfile.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "base/crypto.hpp"
#include "server/store/db.hpp"
#include "server/store/sealing.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kEdges = 3;
constexpr size_t kSites = 5;
constexpr size_t kMappings = 8;

secretbox::Box testBox(const std::string& dir) {
  auto box = masterBox(dir, TestServer::testOptions().MasterKey);
  EXPECT_TRUE(box) << box.error().message();
  return std::move(*box);
}

// The state a database file holds, read as a starting server reads it.
state stateIn(const std::string& dir, const std::string& path) {
  auto db = DB::openDB(path, testBox(dir));
  EXPECT_TRUE(db) << db.error().message();
  state st;
  auto found = (*db)->load(st);
  EXPECT_TRUE(found) << found.error().message();
  (*db)->close();
  return st;
}

// The configuration a database file holds. The agents' LastSeen is left out: the seen writer,
// not a save, writes it, at its own time.
std::string configurationIn(const std::string& dir, const std::string& path) {
  state st = stateIn(dir, path);
  for (model::Edge& e : st.Edges) {
    e.LastSeen = Time();
  }
  for (model::Site& s : st.Sites) {
    s.LastSeen = Time();
  }
  return json::encode(st);
}

// Once the seen writer has written what it was told, every agent's LastSeen on disk is the one
// in memory.
void lastSeenIsOnDisk(Server& s, const std::string& path, int step) {
  s.writeSeen();
  state disk = stateIn(s.dir(), path);
  std::lock_guard lock(s.mu);
  ASSERT_EQ(disk.Edges.size(), s.st.Edges.size());
  ASSERT_EQ(disk.Sites.size(), s.st.Sites.size());
  for (size_t i = 0; i < disk.Edges.size(); ++i) {
    EXPECT_EQ(disk.Edges[i].LastSeen, s.st.Edges[i].LastSeen) << "after step " << step;
  }
  for (size_t i = 0; i < disk.Sites.size(); ++i) {
    EXPECT_EQ(disk.Sites[i].LastSeen, s.st.Sites[i].LastSeen) << "after step " << step;
  }
}

// A small fleet in the store: edges, sites and mappings spread over them, and a server key.
struct Fleet {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::vector<model::Edge> edges;
  std::vector<model::Site> sites;
  std::vector<model::Mapping> mappings;
  std::vector<std::string> edgeKeys = std::vector<std::string>(kEdges);
  std::vector<std::string> siteKeys = std::vector<std::string>(kSites);
  Headers key;

  std::string org;

  explicit Fleet(Options o) : ts(std::move(o)), org(stateOf(ts).Orgs.at(0).ID) {
    for (size_t i = 0; i < kEdges; ++i) {
      model::Edge e;
      e.ID = newID();
      e.Name = "edge " + std::to_string(i);
      e.Token = randHex(24);
      e.TunnelAddr = "edge.example.com:51820";
      e.OrgIDs = {org};
      edges.push_back(e);
    }
    for (size_t i = 0; i < kSites; ++i) {
      model::Site s;
      s.ID = newID();
      s.OrgID = org;
      s.Name = "site " + std::to_string(i);
      s.Token = randHex(24);
      sites.push_back(s);
    }
    for (size_t i = 0; i < kMappings; ++i) {
      model::Mapping m;
      m.ID = newID();
      m.OrgID = org;
      m.Name = "port " + std::to_string(6000 + i);
      m.Proto = "tcp";
      m.EdgeID = edges[i % kEdges].ID;
      m.BindIP = "0.0.0.0";
      m.Port = static_cast<int64_t>(6000 + i);
      m.Targets = {{sites[i % kSites].ID, "127.0.0.1", 8000}};
      m.Enabled = true;
      mappings.push_back(m);
    }
    changeState(ts, [&](state& st) {
      st.Edges.insert(st.Edges.end(), edges.begin(), edges.end());
      st.Sites.insert(st.Sites.end(), sites.begin(), sites.end());
      st.Mappings.insert(st.Mappings.end(), mappings.begin(), mappings.end());
    });
    key = bearerOf(insertKey(ts, "", "ops").token());
  }

  Reply post(const std::string& path, const std::string& token, const boost::json::object& body) {
    return ts.call("POST", path, boost::json::serialize(body), bearerOf(token));
  }
  // A call of the administrator, without a body when it is empty.
  Reply call(const std::string& method, const std::string& path, const boost::json::object& body) {
    return ts.call(method, path, body.empty() ? "" : boost::json::serialize(body), admin);
  }
};

// One step of the random mix; says whether the server saved.
class Mix {
 public:
  explicit Mix(Fleet& f) : f_(f) {}

  bool step() {
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
        return edgeReport();
      case 3:
      case 4:
        return siteReport();
      case 5:
      case 6:
        poll();
        return false;
      case 7:
        EXPECT_EQ(f_.ts.call("GET", "/api/edges", "", f_.key).status, 200);
        return false;
      default:
        ordinaryChange();
        return true;
    }
  }

  bool edgeReport() {
    size_t e = pick(kEdges);
    if (pick(8) == 0) {
      f_.edgeKeys[e] = "edge key " + randHex(4);
    }
    boost::json::object status;
    boost::json::object stats;
    for (const model::Mapping& m : f_.mappings) {
      if (m.EdgeID == f_.edges[e].ID && pick(3) != 0) {
        status[m.ID] = {{"error", pick(2) == 0 ? "" : "refused"}};
        auto conns = static_cast<int64_t>(pick(50));
        stats[m.ID] = {{"conns", conns}, {"bytesIn", conns * 100}, {"bytesOut", conns * 7}};
      }
    }
    Reply r = f_.post("/edge/report", f_.edges[e].Token,
                      {{"ips", {"198.51.100." + std::to_string(pick(9))}},
                       {"publicKey", f_.edgeKeys[e]},
                       {"version", pick(2) == 0 ? "1.0.0" : "1.1.0"},
                       {"status", status},
                       {"stats", stats}});
    EXPECT_EQ(r.status, 200) << r.body;
    return true;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  bool siteReport() {
    size_t s = pick(kSites);
    bool newKey = pick(6) == 0;
    if (newKey) {
      f_.siteKeys[s] = "site key " + randHex(4);
    }
    int64_t before = stateOf(f_.ts).Version;
    Reply r = f_.post("/site/report", f_.sites[s].Token,
                      {{"publicKey", pick(2) == 0 ? "" : f_.siteKeys[s]},
                       {"connected", {f_.edges[pick(kEdges)].ID}},
                       {"version", pick(2) == 0 ? "2.0.0" : "2.1.0"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return stateOf(f_.ts).Version != before;
  }

  // At once (an old version) or after the wait (the current one): a sign of life either way.
  void poll() {
    bool edge = pick(2) == 0;
    const std::string& token = edge ? f_.edges[pick(kEdges)].Token : f_.sites[pick(kSites)].Token;
    std::string v = pick(2) == 0 ? "-1" : std::to_string(stateOf(f_.ts).Version);
    Reply r = f_.ts.call("GET", std::string(edge ? "/edge" : "/site") + "/config?v=" + v, "",
                         bearerOf(token));
    EXPECT_TRUE(r.status == 200 || r.status == 204) << r.status << " " << r.body;
  }

  // What the other routes do: change a record, remove one with what belongs to it (a mapping and
  // its totals, while half of them are left), add or remove one.
  void ordinaryChange() {
    switch (pick(3)) {
      case 0:
        renameEdge();
        break;
      case 1:
        if (f_.mappings.size() > kMappings / 2) {
          size_t m = pick(f_.mappings.size());
          std::string path = "/api/orgs/" + f_.org + "/mappings/" + f_.mappings[m].ID;
          EXPECT_EQ(f_.call("DELETE", path, {}).status, 200);
          f_.mappings.erase(f_.mappings.begin() + static_cast<std::ptrdiff_t>(m));
        } else {
          renameEdge();
        }
        break;
      default:
        if (spare_.empty()) {
          boost::json::object body{{"name", "spare"}, {"tunnelAddr", "spare.example.com:51820"}};
          spare_ = createdID(f_.call("POST", "/api/edges", body));
        } else {
          EXPECT_EQ(f_.call("DELETE", "/api/edges/" + spare_, {}).status, 200);
          spare_.clear();
        }
    }
  }

  void renameEdge() {
    const model::Edge& e = f_.edges[pick(kEdges)];
    boost::json::object body{
        {"name", "renamed " + randHex(3)}, {"tunnelAddr", e.TunnelAddr}, {"orgIds", {f_.org}}};
    EXPECT_EQ(f_.call("PUT", "/api/edges/" + e.ID, body).status, 200);
  }

  std::string spare_;
  Fleet& f_;
  std::mt19937 rng_{20240611};
};

TEST(TargetedSave, AgentPathsWriteWhatAFullSaveWouldOverRandomOperations) {
  Options o = TestServer::testOptions();
  o.PollWait = 20ms;
  Fleet f(o);
  TempDir shadowDir;
  std::string shadowPath = shadowDir.file("shadow.db");
  auto shadow = DB::openDB(shadowPath, testBox(f.ts.dir()));
  ASSERT_TRUE(shadow) << shadow.error().message();
  std::string serverPath = f.ts.dir() + "/lanterfell.db";
  // A full save of the server's state into the second store, then both files compared.
  auto sameAsFullSave = [&](int step) {
    std::lock_guard lock(f.ts.server().mu);
    auto saved = (*shadow)->persist(f.ts.server().st);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_EQ(configurationIn(f.ts.dir(), serverPath), configurationIn(f.ts.dir(), shadowPath))
        << "after step " << step;
  };
  Server& s = f.ts.server();
  sameAsFullSave(-1);

  Mix mix(f);
  for (int step = 0; step < 160 && !testing::Test::HasFatalFailure(); ++step) {
    if (mix.step()) {
      sameAsFullSave(step);
    }
    if (step % 20 == 19) {
      lastSeenIsOnDisk(s, serverPath, step);
    }
  }
  ASSERT_TRUE(mix.edgeReport());
  sameAsFullSave(160);
  lastSeenIsOnDisk(s, serverPath, 160);
  // Nothing changed is left unmarked: a full save finds nothing more to write.
  std::lock_guard lock(s.mu);
  uint64_t transactions = s.config().transactions();
  ASSERT_TRUE(s.save());
  EXPECT_EQ(s.config().transactions(), transactions);
}

TEST(TargetedSave, AFailedReportSavePutsBackEverythingNotYetWritten) {
  Options o = TestServer::testOptions();
  Fleet f(o);
  const model::Mapping& m = f.mappings[0];
  const model::Edge* edge = findByID(f.edges, m.EdgeID);
  ASSERT_NE(edge, nullptr);
  const model::Site& site = f.sites[1];
  ASSERT_EQ(f.ts.call("GET", "/site/config?v=-1", "", bearerOf(site.Token)).status, 200);
  EXPECT_NE(findIn(heldState(f.ts).Sites, site.ID)->LastSeen, Time()) << "a sign of life in memory";

  auto disk = openDisk(f.ts.dir());
  exec(disk,
       "CREATE TRIGGER refuse_edge BEFORE UPDATE ON entities WHEN OLD.kind = 'edge' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  boost::json::object report{{"ips", {"198.51.100.9"}},
                             {"stats", {{m.ID, {{"conns", 5}, {"bytesIn", 1}, {"bytesOut", 2}}}}}};
  Reply refused = f.post("/edge/report", edge->Token, report);
  EXPECT_EQ(refused.status, 500) << refused.body;
  state st = heldState(f.ts);
  EXPECT_TRUE(findIn(st.Edges, edge->ID)->IPs.empty());
  EXPECT_FALSE(st.Totals.contains(m.ID));
  EXPECT_EQ(findIn(st.Sites, site.ID)->LastSeen, Time()) << "back to what was written";
  {
    Server& s = f.ts.server();
    std::lock_guard lock(s.mu);
    uint64_t transactions = s.config().transactions();
    ASSERT_TRUE(s.save());
    EXPECT_EQ(s.config().transactions(), transactions) << "memory and disk agree";
  }

  exec(disk, "DROP TRIGGER refuse_edge");
  ASSERT_EQ(f.post("/edge/report", edge->Token, report).status, 200);
  auto total = rowData(disk, "total", m.ID);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, R"({"conns":5,"bytesIn":1,"bytesOut":2})");
}

}  // namespace
}  // namespace lf::test

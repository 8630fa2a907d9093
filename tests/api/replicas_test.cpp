// Three replicas of the server on one PostgreSQL database: a change made through one reaches
// the agents parked on the others, an agent's report to one shows on another, a share link's
// use limit, a sign-in state and a revoked API key hold across them, a replica restarted after
// the others wrote starts from what they wrote, two replicas changing the same record at once
// both answer truly, a replica cut off from the database refuses changes and catches up when it
// is back, and a save outside the write lock is refused; and what a replica needs to start.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "api/pg_cluster.hpp"
#include "base/crypto.hpp"
#include "base/pg/pg.hpp"
#include "standins/edge_agent.hpp"
#include "standins/idp_standin.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;

constexpr std::string_view kEdgeToken = "replica-edge-token-0123456789abcdef";

std::string tcpBody(int64_t port) {
  object target{{"siteId", "s1"}, {"host", "127.0.0.1"}, {"port", 5432}};
  return boost::json::serialize(object{{"proto", "tcp"},
                                       {"edgeId", "e1"},
                                       {"port", port},
                                       {"enabled", true},
                                       {"targets", array{target}}});
}

size_t mappingsOnPort(TestServer& ts, int64_t port) {
  state st = heldState(ts);
  return static_cast<size_t>(
      std::count_if(st.Mappings.begin(), st.Mappings.end(),
                    [&](const model::Mapping& m) { return m.Port == port; }));
}

struct Replicas : ::testing::Test {
  std::string url_;
  std::array<std::unique_ptr<TestServer>, 3> r;
  Headers admin;
  std::string org;
  // Set before a request to B: runs once between B's guard and its handler.
  std::function<void()> midRequestOnB;
  std::atomic<bool> armed{false};

  void SetUp() override {
    auto cluster = PgCluster::shared();
    ASSERT_TRUE(cluster) << cluster.error().message();
    auto url = (*cluster)->freshDatabase();
    ASSERT_TRUE(url) << url.error().message();
    url_ = *url;
    for (size_t i = 0; i < r.size(); ++i) {
      Options o = TestServer::testOptions();
      o.DatabaseURL = url_ + "?application_name=replica" + std::to_string(i);
      if (i == 1) {
        o.AfterOrgGuard = [this](const http::Request&) {
          if (armed.exchange(false)) {
            midRequestOnB();
          }
        };
      }
      r[i] = std::make_unique<TestServer>(o);
    }
    admin = cookieOf(adminCookie(*r[0]));
    org = stateOf(*r[0]).Orgs.at(0).ID;
    addEdgeSiteAndDomain(*r[0], org);
    changeState(*r[0], [](state& st) { st.Edges.at(0).Token = std::string(kEdgeToken); });
    int64_t version = stateOf(*r[0]).Version;
    for (auto& replica : r) {
      ASSERT_TRUE(waitUntil([&] { return heldState(*replica).Version == version; }, 10s));
    }
  }

  std::string path(const std::string& rest) const { return "/api/orgs/" + org + rest; }
  // Whether every replica holds a state that meets the condition within 10 s.
  bool everyReplicaHolds(const std::function<bool(const state&)>& holds) {
    return std::all_of(r.begin(), r.end(), [&](auto& replica) {
      return waitUntil([&] { return holds(heldState(*replica)); }, 10s);
    });
  }
  Reply create(TestServer& ts, int64_t port) {
    return ts.call("POST", path("/mappings"), tcpBody(port), admin);
  }

  // Ends replica i's sessions with the database and keeps it from connecting again, or lets
  // every replica connect again; the replicas that stay connected go on.
  void cutOff(std::optional<size_t> i) {
    auto cluster = PgCluster::shared();
    ASSERT_TRUE(cluster);
    auto super = pg::Conn::open((*cluster)->url());
    ASSERT_TRUE(super) << super.error().message();
    std::string db = pg::quoteName(url_.substr(url_.rfind('/') + 1));
    ASSERT_TRUE(
        super->script("ALTER DATABASE " + db + " ALLOW_CONNECTIONS " + (i ? "false" : "true")));
    if (i) {
      ASSERT_TRUE(super->exec(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
          {"replica" + std::to_string(*i)}));
    }
  }
};

TEST_F(Replicas, AChangeThroughOneWakesTheAgentsParkedOnTheOthers) {
  std::vector<std::unique_ptr<standins::EdgeAgent>> agents;
  for (size_t i : {1, 2}) {
    standins::EdgeAgentOptions o;
    o.agent.server = r[i]->url("");
    o.agent.token = std::string(kEdgeToken);
    agents.push_back(std::make_unique<standins::EdgeAgent>(o));
    agents.back()->start();
    ASSERT_TRUE(agents.back()->loop().waitVersion(heldState(*r[i]).Version, 5s));
  }
  ASSERT_TRUE(parkedReaches(*r[1], 1));
  ASSERT_TRUE(parkedReaches(*r[2], 1));

  Reply made = create(*r[0], 9000);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = createdID(made);
  int64_t version = stateOf(*r[0]).Version;
  for (auto& agent : agents) {
    // Well within the poll wait: the nudge, not the poll's end, brought it.
    ASSERT_TRUE(agent->loop().waitVersion(version, 5s)) << agent->loop().lastError();
    model::EdgeConfig doc = agent->config();
    ASSERT_EQ(doc.Mappings.size(), 1u);
    EXPECT_EQ(doc.Mappings[0].ID, id);
    EXPECT_EQ(doc.Mappings[0].Port, 9000);
  }
}

TEST_F(Replicas, AnAgentsReportToOneShowsInTheOrganizationStateReadFromAnother) {
  Reply made = create(*r[0], 9300);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = createdID(made);
  ASSERT_TRUE(
      everyReplicaHolds([&](const state& st) { return findByID(st.Mappings, id) != nullptr; }));
  auto stateOnC = [&] { return r[2]->call("GET", path("/state"), "", admin).json(); };
  auto mappingIn = [&](const json::Value& doc) {
    for (const auto& m : doc.at("mappings").as_array()) {
      if (m.at("id").as_string() == id) {
        return m;
      }
    }
    return json::Value();
  };
  ASSERT_FALSE(mappingIn(stateOnC()).at("statusKnown").as_bool());
  ASSERT_FALSE(stateOnC().at("edges").at(0).at("online").as_bool());

  standins::EdgeAgentOptions o;
  o.agent.server = r[1]->url("");
  o.agent.token = std::string(kEdgeToken);
  standins::EdgeAgent agent(o);
  agent.start();
  ASSERT_TRUE(agent.loop().waitReported(stateOf(*r[0]).Version, 10s)) << agent.loop().lastError();
  // The stand-in serves no tcp mapping and reports why.
  std::string reported = agent.report().Status.at(id).Error;
  ASSERT_FALSE(reported.empty());
  auto shown = [&] {
    json::Value doc = stateOnC();
    json::Value m = mappingIn(doc);
    return doc.at("edges").at(0).at("online").as_bool() && m.at("statusKnown").as_bool() &&
           m.at("status").at("error").as_string() == reported;
  };
  EXPECT_TRUE(waitUntil(shown, 10s)) << boost::json::serialize(stateOnC());
}

TEST_F(Replicas, AShareLinksUseLimitHoldsAcrossReplicas) {
  constexpr std::string_view kToken = "replica-share-token";
  changeState(*r[0], [&](state& st) {
    st.Edges.at(0).AuthKey = std::string(64, 'a');  // signs the visitors' hand-off
    model::Mapping m;
    m.ID = "web";
    m.OrgID = org;
    m.Name = "Wiki";
    m.Proto = "http";
    m.EdgeID = "e1";
    m.Port = 80;
    m.Hostname = "wiki.example.com";
    m.Enabled = true;
    m.Auth.Password = true;
    st.Mappings.push_back(m);
    st.Shares.push_back(ShareLink{"l1", "web", org, "", sha256Hex(kToken), {}, 2, 0, Time::now()});
  });
  ASSERT_TRUE(everyReplicaHolds([](const state& st) { return st.Shares.size() == 1; }));
  const std::string body =
      boost::json::serialize(object{{"token", kToken}, {"return", "http://wiki.example.com/"}});
  auto use = [&](TestServer& ts) { return ts.call("POST", "/auth/r/web/share", body).status; };

  // Two visitors on each replica at once: two uses in all.
  std::array<long, 6> got{};
  std::latch go(got.size());
  std::vector<std::thread> visitors;
  for (size_t i = 0; i < got.size(); ++i) {
    visitors.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = use(*r[i % r.size()]);
    });
  }
  for (auto& v : visitors) {
    v.join();
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), 200), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), 401), 4);
  for (auto& replica : r) {
    EXPECT_EQ(use(*replica), 401);
  }
  EXPECT_EQ(stateOf(*r[1]).Shares.at(0).Uses, 2);
}

// Sessions are records of the configuration: a browser that signed in on one replica and whose
// next request lands on another at once is known there, not asked to sign in again.
TEST_F(Replicas, ASessionMadeOnOneIsKnownOnTheOthersAtOnce) {
  for (int i = 0; i < 6; ++i) {  // the set-up's and these stay within the sign-in limit
    std::string cookie = signIn(*r[0], std::string(kAdminEmail), std::string(kAdminPassword));
    ASSERT_FALSE(cookie.empty());
    Reply me = r[1 + i % 2]->call("GET", "/api/me", "", cookieOf(cookie));
    EXPECT_EQ(me.status, 200) << "sign-in " << i << ": " << me.body;
  }
}

TEST_F(Replicas, ASignInStateMadeOnOneReplicaIsUsedOnceAcrossThem) {
  auto idp = standins::IdPStandIn::open({});
  ASSERT_TRUE(idp) << idp.error().message();
  object provider{{"name", "Corp SSO"},
                  {"issuer", (*idp)->issuer() + "/"},
                  {"clientId", "lanterfell"},
                  {"clientSecret", standins::IdPBehaviour{}.clientSecret},
                  {"autoProvision", true},
                  {"orgId", org},
                  {"roleId", ""},
                  {"allowedDomains", array{}}};
  Reply added = r[0]->call("POST", "/api/admin/idps", boost::json::serialize(provider), admin);
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(everyReplicaHolds([](const state& st) { return st.IdPs.size() == 1; }));

  // The replicas stand behind one address, so the browser's requests all carry its name.
  const std::string host = "lanterfell.example.test";
  Reply start = r[0]->call("GET", "/auth/oidc/" + heldState(*r[0]).IdPs.at(0).ID + "/start", "",
                           {{"Host", host}});
  ASSERT_EQ(start.status, 302) << start.body;
  std::string cookie = start.header("Set-Cookie");
  Headers browser = cookieOf(cookie.substr(0, cookie.find(';')));
  browser.emplace_back("Host", host);
  Reply atProvider = request("GET", start.header("Location"));
  ASSERT_EQ(atProvider.status, 302) << atProvider.body;
  const std::string location = atProvider.header("Location");
  auto back = boost::urls::parse_uri(location);
  ASSERT_TRUE(back) << location;
  std::string callback =
      std::string(back->encoded_path()) + "?" + std::string(back->encoded_query());

  Reply done = r[1]->call("GET", callback, "", browser);
  ASSERT_EQ(done.status, 302) << done.body;
  std::string session = done.header("Set-Cookie");
  // The session reaches C with B's nudge.
  Reply me;
  EXPECT_TRUE(waitUntil(
      [&] {
        me = r[2]->call("GET", "/api/me", "", cookieOf(session.substr(0, session.find(';'))));
        return me.status == 200;
      },
      10s))
      << me.body;
  EXPECT_EQ(me.json().at("email").as_string(), "ann@example.com");
  for (auto& replica : r) {
    Reply again = replica->call("GET", callback, "", browser);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "sign-in expired, please try again\n");
  }
}

TEST_F(Replicas, AKeyRevokedThroughOneIsRefusedOnTheOthersAndItsLastUseNeverBringsItBack) {
  Reply issued = r[0]->call("POST", path("/apikeys"), nameBody("ci"), admin);
  ASSERT_EQ(issued.status, 200) << issued.body;
  std::string id(issued.json().at("id").as_string());
  const Headers key = bearerOf(std::string(issued.json().at("key").as_string()));
  ASSERT_TRUE(
      everyReplicaHolds([&](const state& st) { return findByID(st.APIKeys, id) != nullptr; }));

  // B has admitted the key and noted its use when A revokes it; B's change then finds the key
  // gone, and the next save on B carries that use.
  midRequestOnB = [&] {
    EXPECT_EQ(r[0]->call("DELETE", path("/apikeys/" + id), "", admin).status, 200);
  };
  armed = true;
  Reply late = r[1]->call("POST", path("/sites"), nameBody("late"), key);
  EXPECT_FALSE(armed);
  EXPECT_EQ(late.status, 404) << late.body;
  ASSERT_EQ(r[1]->call("POST", path("/sites"), nameBody("after"), admin).status, 200);

  EXPECT_EQ(r[1]->call("GET", path("/state"), "", key).status, 401);
  EXPECT_EQ(findIn(stateOf(*r[2]).APIKeys, id), nullptr);
  r[1]->restart();
  for (auto& replica : r) {
    EXPECT_EQ(replica->call("GET", path("/state"), "", key).status, 401);
    EXPECT_EQ(findIn(heldState(*replica).APIKeys, id), nullptr);
  }
}

TEST_F(Replicas, AReplicaRestartedAfterOthersWroteStartsFromWhatTheyWrote) {
  r[2]->stop();
  Reply made = create(*r[1], 9001);
  ASSERT_EQ(made.status, 200) << made.body;
  r[2]->startAgain();
  // Its first answer to an agent already holds the mapping.
  Reply doc = r[2]->call("GET", "/edge/config?v=-1", "", bearerOf(std::string(kEdgeToken)));
  ASSERT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find(createdID(made)), std::string::npos) << doc.body;
  // And it writes from there: the port is taken for it too.
  Reply again = create(*r[2], 9001);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_NE(again.body.find("already used"), std::string::npos) << again.body;
}

TEST_F(Replicas, TwoReplicasTakingOnePortAtOnceOneWinsAndOneIsRefused) {
  for (int64_t port = 9100; port < 9105; ++port) {
    std::array<Reply, 2> got;
    std::latch go(2);
    std::array<std::thread, 2> callers;
    for (size_t i = 0; i < 2; ++i) {
      callers[i] = std::thread([&, i] {
        go.arrive_and_wait();
        got[i] = create(*r[i], port);
      });
    }
    for (auto& c : callers) {
      c.join();
    }
    std::sort(got.begin(), got.end(),
              [](const Reply& a, const Reply& b) { return a.status < b.status; });
    EXPECT_EQ(got[0].status, 200) << got[0].body;
    EXPECT_EQ(got[1].status, 400) << got[1].body;
    EXPECT_NE(got[1].body.find("already used"), std::string::npos) << got[1].body;
    for (auto& replica : r) {
      EXPECT_TRUE(waitUntil([&] { return mappingsOnPort(*replica, port) == 1; }, 10s)) << port;
    }
  }
  for (auto& replica : r) {
    replica->restart();
    EXPECT_EQ(heldState(*replica).Mappings.size(), 5u);
  }
}

TEST_F(Replicas, WhileTheDatabaseIsAwayAReplicaRefusesChangesKeepsAnsweringAndThenCatchesUp) {
  cutOff(1);
  Reply refused = create(*r[1], 9200);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(mappingsOnPort(*r[1], 9200), 0u);
  Reply doc = r[1]->call("GET", "/edge/config?v=-1", "", bearerOf(std::string(kEdgeToken)));
  EXPECT_EQ(doc.status, 200) << "agents are answered from memory";
  Reply meanwhile = create(*r[0], 9201);
  ASSERT_EQ(meanwhile.status, 200) << meanwhile.body;

  cutOff(std::nullopt);
  EXPECT_TRUE(waitUntil([&] { return mappingsOnPort(*r[1], 9201) == 1; }, 15s));
  Reply made = create(*r[1], 9200);
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(waitUntil([&] { return mappingsOnPort(*r[0], 9200) == 1; }, 10s));
}

TEST_F(Replicas, ASaveOutsideTheWriteLockIsRefusedAndChangesNothing) {
  Server& s = r[0]->server();
  int64_t revision = s.config().revision();
  {
    std::lock_guard lock(s.mu);
    s.st.Settings.DashboardURL = "https://unlocked.example.test";
    auto saved = s.save();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message().find("without the cluster write lock"), std::string::npos);
    EXPECT_NE(s.st.Settings.DashboardURL, "https://unlocked.example.test");
  }
  EXPECT_EQ(s.config().revision(), revision);
}

TEST_F(Replicas, AReplicaLeavesUpdatingItselfToItsOperator) {
  Reply refused = r[0]->call("POST", "/api/admin/update/apply", "", admin);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("update each replica with its package manager"), std::string::npos)
      << refused.body;
}

TEST(ReplicaStart, WithoutWhatAReplicaNeedsTheStartStopsAndSaysWhy) {
  auto cluster = PgCluster::shared();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto url = (*cluster)->freshDatabase();
  ASSERT_TRUE(url) << url.error().message();
  struct Case {
    std::string url;
    bool key;
    std::string says;
  };
  const Case cases[] = {
      {*url, false, "LANTERFELL_MASTER_KEY is required with LANTERFELL_DATABASE_URL"},
      {"postgres://lanterfell@127.0.0.1:1/none", true,
       "open the database of LANTERFELL_DATABASE_URL: connect to PostgreSQL"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Options o = TestServer::testOptions();
    o.DatabaseURL = c.url;
    if (!c.key) {
      o.MasterKey.clear();
    }
    auto s = Server::New(dir.path(), o);
    ASSERT_FALSE(s) << c.says;
    EXPECT_NE(s.error().message().find(c.says), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace lf::test

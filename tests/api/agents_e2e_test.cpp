// The stand-in agents against the real server over loopback: an administrator sets up an edge,
// a site and a web mapping through the API; the edge stand-in follows its configuration poll
// and serves the mapping on a loopback port within a second, stops when it is deleted, hands
// visitors over with the key from its document, and a site that reports its key becomes one
// of the edge's peers.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/echo_service.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "lib/authtoken/authtoken.hpp"
#include "standins/edge_agent.hpp"
#include "standins/site_agent.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::json::array;
using boost::json::object;

// Checks the condition until it holds or the time is up; true when it held.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
  // The condition is checked before the clock, so even a zero or negative limit gives it one
  // chance. A slow condition can overrun the limit, because time is only looked at between checks.
  auto deadline = Clock::now() + limit;
  while (!holds()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

standins::EdgeAgentOptions edgeOptions(standins::AgentOptions agent) {
  standins::EdgeAgentOptions o;
  o.agent = std::move(agent);
  return o;
}

standins::SiteAgentOptions siteOptions(standins::AgentOptions agent) {
  standins::SiteAgentOptions o;
  o.agent = std::move(agent);
  return o;
}

// Shortens the server's poll wait to two seconds for the fixture below. The last test keeps the
// longer wait on purpose.
Options shortPolls() {
  Options o = TestServer::testOptions();
  o.PollWait = 2s;
  return o;
}

// The server must stay the first member: admin and org are initialized from it, and members are
// built in declaration order.
struct Agents : ::testing::Test {
  TestServer ts{shortPolls()};
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = stateOf(ts).Orgs.at(0).ID;
  EchoService target{"target"};
  std::string edgeID, edgeToken, localSite, siteID, siteToken;

  void SetUp() override {
    // Local sites are allowed before the edge is created for this organization, because the lookup
    // below expects the server to have made one for it.
    ASSERT_EQ(ts.call("PUT", "/api/orgs/" + org, R"({"allowLocal":true})", admin).status, 200);
    Reply edge = ts.call("POST", "/api/edges",
                         boost::json::serialize(object{{"name", "edge"},
                                                       {"tunnelAddr", "edge.example.com:51820"},
                                                       {"orgIds", array{org.c_str()}}}),
                         admin);
    ASSERT_EQ(edge.status, 200) << edge.body;
    edgeID = edge.json().at("id").as_string();
    edgeToken = edge.json().at("token").as_string();
    // No request here creates the local site and the edge's reply is read only for its id and
    // token, so the site is found in the server's state by its edge.
    for (const model::Site& s : stateOf(ts).Sites) {
      if (s.Local && s.EdgeID == edgeID) {
        localSite = s.ID;
      }
    }
    ASSERT_FALSE(localSite.empty());
    // The domain is registered up front because createMapping uses app.example.com, a name below
    // it.
    ASSERT_EQ(ts.call("POST", orgPath("/domains"), R"({"name":"example.com"})", admin).status, 200);
    Reply site = ts.call("POST", orgPath("/sites"), nameBody("office"), admin);
    ASSERT_EQ(site.status, 200) << site.body;
    siteID = site.json().at("id").as_string();
    siteToken = site.json().at("token").as_string();
  }

  std::string orgPath(const std::string& rest) const { return "/api/orgs/" + org + rest; }

  standins::AgentOptions agentOptions(const std::string& token) {
    standins::AgentOptions o;
    o.server = ts.url("");
    o.token = token;
    // Reporting every second gives the three-second waits in the tests room for more than one
    // report.
    o.reportEvery = 1s;
    return o;
  }
  std::unique_ptr<standins::EdgeAgent> startEdge() {
    auto edge = std::make_unique<standins::EdgeAgent>(edgeOptions(agentOptions(edgeToken)));
    edge->start();
    // Waits until the edge holds the version the server has right now, so later time limits
    // measure only the change a test makes. EXPECT is used because ASSERT can't return from a
    // function with a result; the edge is handed back even when this fails.
    EXPECT_TRUE(edge->loop().waitVersion(stateOf(ts).Version, 5s)) << edge->loop().lastError();
    return edge;
  }

  // Creates a web mapping of app.example.com whose target is the echo service on the edge's
  // machine; its id.
  std::string createMapping(object extra = {}) {
    object body{
        {"proto", "http"},
        {"edgeId", edgeID},
        {"port", 80},
        {"hostname", "app.example.com"},
        {"enabled", true},
        {"targets",
         array{object{{"siteId", localSite}, {"host", "127.0.0.1"}, {"port", target.port()}}}}};
    // Extra fields are applied last, so they add to the defaults or replace one with the same key.
    for (const auto& kv : extra) {
      body[kv.key()] = kv.value();
    }
    return createdID(ts.call("POST", orgPath("/mappings"), boost::json::serialize(body), admin));
  }

  // A GET through the edge stand-in's port for the mapping; status 0 when it is not served.
  static Reply through(standins::EdgeAgent& edge, const std::string& id, const std::string& uri,
                       const Headers& headers = {}) {
    // Works on a copy of the port table. The id is checked first because indexing with an unknown
    // one would insert port 0 and the request would go there.
    auto ports = edge.ports();
    if (!ports.contains(id)) {
      return Reply{};
    }
    return request("GET", "http://127.0.0.1:" + std::to_string(ports[id]) + uri, "", headers);
  }
  static bool reachesTarget(const Reply& r) {
    Echoed e;
    // Status 200 alone would not prove the way through, so the body must also decode as an echo
    // that carries the target's name.
    return r.status == 200 && json::decode(r.body, e) && e.Name == "target";
  }
};

TEST_F(Agents, EdgeServesANewMappingWithinASecondAndStopsWhenItIsDeleted) {
  auto edge = startEdge();
  // The clock starts before the API call, so the time the server takes to create the mapping
  // counts against the second.
  auto created = Clock::now();
  std::string id = createMapping();
  ASSERT_FALSE(id.empty());
  // If creating took 40 ms, 960 ms are left. If it took more than a second the rest is negative,
  // and the mapping is still tried once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(1s - (Clock::now() - created));
  bool served = within(left, [&] { return reachesTarget(through(*edge, id, "/hello")); });
  EXPECT_TRUE(served) << "after " << (Clock::now() - created) / 1ms
                      << " ms: " << edge->loop().lastError();

  // The edge reports that it serves the mapping.
  EXPECT_TRUE(within(3s, [&] {
    // A mapping without a status yet does not count as served; the report must have arrived and
    // hold no error.
    return readPresence(ts, [&](const AgentPresence& p) {
      auto status = p.mappingStatus(id);
      return status && status->Error.empty();
    });
  }));

  // The port is noted before the deletion because the edge drops the entry afterwards, and the
  // last check needs the number to show that nothing answers there.
  uint16_t port = edge->ports().at(id);
  ASSERT_EQ(ts.call("DELETE", orgPath("/mappings/" + id), "", admin).status, 200);
  EXPECT_TRUE(within(1s, [&] { return edge->ports().empty(); }));
  EXPECT_EQ(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/").status, 0);
}

TEST_F(Agents, SiteReportingItsKeyBecomesAPeerOfTheEdge) {
  auto edge = startEdge();
  standins::SiteAgent site(siteOptions(agentOptions(siteToken)));
  site.start();
  std::string tunnelIP = findIn(stateOf(ts).Sites, siteID)->TunnelIP;
  ASSERT_FALSE(tunnelIP.empty());

  EXPECT_TRUE(within(3s, [&] {
    for (const model::WGPeer& p : edge->config().Peers) {
      // All three must match in one peer: the site's id, the key the running agent holds and the
      // tunnel address the server assigned. An entry that still lacks the key keeps the wait
      // going.
      if (p.SiteID == siteID && p.PublicKey == site.publicKey() && p.IP == tunnelIP) {
        return true;
      }
    }
    return false;
  })) << site.loop().lastError();
  EXPECT_EQ(findIn(stateOf(ts).Sites, siteID)->PublicKey, site.publicKey());
}

TEST_F(Agents, ProtectedMappingHandsVisitorsOverWithTheKeyOfTheEdgesDocument) {
  auto edge = startEdge();
  std::string id = createMapping(object{{"auth", object{{"sso", true}}}});
  ASSERT_FALSE(id.empty());
  // Without a session cookie a protected mapping answers with a redirect, so 302 shows that the
  // edge has both the mapping and its protection.
  ASSERT_TRUE(within(1s, [&] { return through(*edge, id, "/").status == 302; }));

  Reply visitor = through(*edge, id, "/docs");
  std::string signIn = visitor.header("Location");
  EXPECT_TRUE(signIn.starts_with(ts.url("/auth/r/" + id + "?return="))) << signIn;
  EXPECT_EQ(request("GET", signIn).status, 200) << "the server serves its sign-in page there";

  std::string key = findIn(stateOf(ts).Edges, edgeID)->AuthKey;
  // The test issues the token itself with the key from the server's state, so the callback works
  // only if the edge received that same key.
  std::string token = authtoken::Issue(key, id, "admin@example.com", 0, Time::now());
  // The return path is percent-encoded in the query; %2Fdocs must come back as /docs in the
  // Location header.
  Reply handed = through(*edge, id, "/.lanterfell/callback?t=" + token + "&r=%2Fdocs");
  ASSERT_EQ(handed.status, 302) << handed.body;
  EXPECT_EQ(handed.header("Location"), "/docs");
  std::string cookie = handed.header("Set-Cookie");
  // Keeps the name=value pair and cuts the attributes from the first semicolon on, since a Cookie
  // header carries only the pair.
  cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_TRUE(reachesTarget(through(*edge, id, "/docs", {{"Cookie", cookie}})));

  // Signing the mapping's visitors out reaches the edge and ends the session there.
  ASSERT_EQ(ts.call("POST", orgPath("/mappings/" + id + "/revoke"), "", admin).status, 200);
  EXPECT_TRUE(within(1s, [&] {
    // This is the cookie that was let through just before, so a redirect now can only mean the
    // session ended.
    return through(*edge, id, "/", {{"Cookie", cookie}}).status == 302;
  }));
}

TEST(AgentStandIns, WrongTokenGetsNoDocumentAndStopEndsAParkedPollAtOnce) {
  TestServer ts;  // the full 25 s wait
  Headers admin = cookieOf(adminCookie(ts));
  Reply made = ts.call("POST", "/api/edges",
                       R"({"name":"edge","tunnelAddr":"edge.example.com:51820"})", admin);
  ASSERT_EQ(made.status, 200) << made.body;
  standins::AgentOptions o;
  o.server = ts.url("");
  o.token = std::string(made.json().at("token").as_string());

  standins::AgentOptions wrong = o;
  // A token of 48 zeros, which the server never issued.
  wrong.token = std::string(48, '0');
  standins::EdgeAgent stranger(edgeOptions(wrong));
  stranger.start();
  EXPECT_TRUE(within(2s, [&] {
    return stranger.loop().lastError().find("401") != std::string::npos;
  })) << stranger.loop().lastError();
  // Version 0 means that no configuration document was ever taken over.
  EXPECT_EQ(stranger.loop().version(), 0);

  standins::EdgeAgent edge(edgeOptions(o));
  edge.start();
  ASSERT_TRUE(edge.loop().waitVersion(1, 5s)) << edge.loop().lastError();
  // Stopping must interrupt a waiting poll, so the test first makes sure the server holds one.
  // Otherwise stop could be quick without proving anything.
  ASSERT_TRUE(within(2s, [&] { return ts.server().hub().parked() >= 1; }));
  auto before = Clock::now();
  edge.stop();
  // Two seconds is far below the full wait, so a stop that sat out the poll would fail here.
  EXPECT_LT(Clock::now() - before, 2s);
}

}  // namespace
}  // namespace lf::test

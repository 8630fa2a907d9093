// Asking edge and site agents to update themselves: the refusals (offline, without
// auto-update, the edge's own machine, not visible), and whole requests followed by the
// stand-in agents: the request id in their next document, the progress they report shown in
// the update log, and the end of the request by a new version or by the agent's message.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/fixtures.hpp"
#include "standins/edge_agent.hpp"
#include "standins/site_agent.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

// The %s stands for the prefix of the environment variable, which differs between edge and site
// agents. The two literals join in the middle of the name, giving %s_AUTO_UPDATE=1.
const std::string kNoAuto =
    "It isn't running with auto-update on, so it won't install updates from here (set %s_AUTO_"
    "UPDATE=1 and restart it)";

// Replaces the two characters "%s" in a copy, so noAuto("X") ends in "(set X_AUTO_UPDATE=1 and
// restart it)". The template must contain %s, or replace() throws on the position find() returns.
std::string noAuto(const std::string& word) {
  std::string text = kNoAuto;
  return text.replace(text.find("%s"), 2, word);
}

// An agent running the version with auto-update on, and optionally working on a request.
standins::AgentUpdate runs(const std::string& version, const std::string& id = "",
                           const std::string& stage = "", int64_t pct = 0,
                           std::vector<std::string> log = {}, const std::string& msg = "") {
  standins::AgentUpdate u;
  u.version = version;
  u.autoUpdate = true;
  u.updateID = id;
  u.updateMsg = msg;
  u.stage = stage;
  u.pct = pct;
  u.log = std::move(log);
  return u;
}

// Two seconds is well below the 10 s the tests allow for each step, so a poll that runs out still
// leaves time for another.
Options shortPolls() {
  Options o = TestServer::testOptions();
  o.PollWait = 2s;
  return o;
}

struct AgentUpdates : ::testing::Test {
  // The server must be declared first: admin and org are initialized by asking it, in this order.
  TestServer ts{shortPolls()};
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = stateOf(ts).Orgs.at(0).ID;
  std::string edgeID, edgeToken, localSite, siteID, siteToken;

  void SetUp() override {
    // Comes before the edge is created, because the tests need the site for the edge's own machine
    // that appears along with it.
    ASSERT_EQ(ts.call("PUT", "/api/orgs/" + org, R"({"allowLocal":true})", admin).status, 200);
    Reply edge = ts.call("POST", "/api/edges",
                         R"({"name":"edge","tunnelAddr":"edge.example.com:51820"})", admin);
    ASSERT_EQ(edge.status, 200) << edge.body;
    edgeID = edge.json().at("id").as_string();
    edgeToken = edge.json().at("token").as_string();
    // The creation reply is read for the edge's ID and token alone. The local site is found in the
    // state by its link to that edge.
    for (const model::Site& s : stateOf(ts).Sites) {
      if (s.Local && s.EdgeID == edgeID) {
        localSite = s.ID;
      }
    }
    // Created last, so the office site is at the end of Sites. The site test relies on that when
    // it reads Sites.back().
    Reply site = ts.call("POST", sitePath(""), nameBody("office"), admin);
    ASSERT_EQ(site.status, 200) << site.body;
    siteID = site.json().at("id").as_string();
    siteToken = site.json().at("token").as_string();
  }

  // The ID is the second argument although it comes first in the path: sitePath("/update", "x")
  // ends in /sites/x/update, and sitePath("") is the collection itself.
  std::string sitePath(const std::string& rest, const std::string& id = "") const {
    return "/api/orgs/" + org + "/sites" + (id.empty() ? "" : "/" + id) + rest;
  }
  standins::AgentOptions agentOptions(const std::string& token) {
    standins::AgentOptions o;
    o.server = ts.url("");
    o.token = token;
    // Short, so that what setUpdate changes reaches the server soon and the waits below stay
    // brief.
    o.reportEvery = 50ms;
    return o;
  }
  json::Value edgeLog() {
    return ts.call("GET", "/api/edges/" + edgeID + "/update/log", "", admin).json();
  }
  json::Value siteLog() {
    return ts.call("GET", sitePath("/update/log", siteID), "", admin).json();
  }
  // Sends one report by hand, for bodies a test wants to control exactly. kind is "edge" or "site"
  // and becomes the first part of the path.
  Reply report(const std::string& kind, const std::string& token, const std::string& body) {
    return request("POST", ts.url("/" + kind + "/report"), body, bearerOf(token));
  }
};

TEST_F(AgentUpdates, RefusalsLeaveNoPendingRequest) {
  Time now = Time::now();
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string path;
    long status;
    std::string message;
  };
  // Before their first report the agents are offline; a report brings them online with the
  // auto-update flag it carries.
  auto offlineWithAutoUpdate = [this] {
    // Turns the flag on without a report, so being offline is the one reason left to refuse.
    changeState(ts, [](state& st) {
      for (auto& e : st.Edges) {
        e.AutoUpdate = true;
      }
      for (auto& s : st.Sites) {
        s.AutoUpdate = true;
      }
    });
  };
  // Returns a function and runs nothing yet, so the reports are sent when the case's turn comes.
  // The empty body reports the flag as off.
  auto reporting = [this](bool autoUpdate) {
    return [this, autoUpdate] {
      std::string body = autoUpdate ? R"({"autoUpdate":true})" : "{}";
      ASSERT_EQ(report("edge", edgeToken, body).status, 200);
      ASSERT_EQ(report("site", siteToken, body).status, 200);
    };
  };
  const std::string edge = "/api/edges/" + edgeID + "/update";
  const std::string site = sitePath("/update", siteID);
  // The cases share one server and run in this order. The offline ones must stay first, since the
  // later ones send reports that bring both agents online.
  const std::vector<Case> cases = {
      {"offline edge", offlineWithAutoUpdate, edge, 400, "It is offline right now"},
      {"offline site", offlineWithAutoUpdate, site, 400, "It is offline right now"},
      {"unknown edge", reporting(true), "/api/edges/0000000000ff/update", 404, "No such edge"},
      {"edge without auto-update", reporting(false), edge, 400, noAuto("STROVANE")},
      {"unknown site", reporting(true), sitePath("/update", "0000000000ff"), 404, "No such site"},
      {"site without auto-update", reporting(false), site, 400, noAuto("PELLIX")},
      {"the edge's own machine", reporting(true), sitePath("/update", localSite), 400,
       "This site is the edge's own machine; update the edge instead"},
      {"another organization's site",
       [&] {
         // The foreign site is online and has auto-update on, so nothing but its organization can
         // cause the refusal. The answer is the same 404 as for an ID that doesn't exist.
         changeState(ts, [&](state& st) {
           model::Site foreign;
           foreign.ID = "0000000000ee";
           foreign.OrgID = "elsewhere";
           foreign.LastSeen = now;
           foreign.AutoUpdate = true;
           st.Sites.push_back(foreign);
         });
         reporting(true)();
       },
       sitePath("/update", "0000000000ee"), 404, "No such site"},
  };
  for (const Case& c : cases) {
    c.setUp();
    Reply r = ts.call("POST", c.path, "", admin);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, errorBody(c.message)) << c.name;
    // All agents are checked and not just the one asked, so a request stored on the wrong record
    // would show too.
    state st = stateOf(ts);
    for (const auto& e : st.Edges) {
      EXPECT_EQ(e.UpdateID, "") << c.name;
    }
    for (const auto& s : st.Sites) {
      EXPECT_EQ(s.UpdateID, "") << c.name;
    }
  }
  EXPECT_TRUE(auditRows(ts, "edge.update").empty());
  EXPECT_TRUE(auditRows(ts, "site.update").empty());
  EXPECT_EQ(ts.call("GET", "/api/edges/0000000000ff/update/log", "", admin).body,
            errorBody("No such edge"));
  // The foreign site was added by the last case, so this has to come after the loop. Its log is
  // hidden just like its update route.
  EXPECT_EQ(ts.call("GET", sitePath("/update/log", "0000000000ee"), "", admin).body,
            errorBody("No such site"));
}

TEST_F(AgentUpdates, AnEdgeFollowsItsRequestUntilItRunsTheNewVersion) {
  standins::EdgeAgentOptions options;
  options.agent = agentOptions(edgeToken);
  standins::EdgeAgent agent(options);
  agent.setUpdate(runs("v1.0.0"));
  agent.start();
  // The flag shows that the first report has arrived. Asking earlier would be refused because the
  // edge is still offline.
  ASSERT_TRUE(waitUntil([&] { return stateOf(ts).Edges.at(0).AutoUpdate; }, 10s));
  EXPECT_EQ(edgeLog(), boost::json::parse(R"({"running":false,"msg":"","version":"v1.0.0",
                                              "stage":"","pct":0,"lines":[]})"));

  ASSERT_EQ(ts.call("POST", "/api/edges/" + edgeID + "/update", "", admin).body, kOKBody);
  // An edge belongs to no organization, so the first column is empty. The site test expects the
  // organization's ID there.
  EXPECT_EQ(auditRows(ts, "edge.update"),
            (std::vector<AuditRow>{{"", std::string(kAdminEmail), "edge.update", "edge"}}));
  // The waiting poll returns with the request id.
  ASSERT_TRUE(waitUntil([&] { return !agent.config().UpdateID.empty(); }, 10s));
  std::string id = agent.config().UpdateID;
  EXPECT_TRUE(isHex(id, 16)) << id;
  EXPECT_EQ(stateOf(ts).Edges.at(0).UpdateID, id);

  agent.setUpdate(runs("v1.0.0", id, "downloading", 40, {"Downloading strovane v1.1.0"}));
  // Reports arrive on the agent's own schedule, so wait for the new stage before comparing the
  // whole log.
  ASSERT_TRUE(waitUntil([&] { return edgeLog().at("stage") == "downloading"; }, 10s));
  EXPECT_EQ(edgeLog(), boost::json::parse(R"({"running":true,"msg":"","version":"v1.0.0",
      "stage":"downloading","pct":40,"lines":["Downloading strovane v1.1.0"]})"));

  // Restarted into the new release, it reports only its version.
  agent.setUpdate(runs("v1.1.0"));
  ASSERT_TRUE(waitUntil([&] { return !edgeLog().at("running").as_bool(); }, 10s));
  // Kept to the end of the test, where the log must still equal it after the late report.
  json::Value done = edgeLog();
  EXPECT_EQ(done.at("msg"), "updated to v1.1.0");
  EXPECT_EQ(done.at("version"), "v1.1.0");
  EXPECT_EQ(done.at("stage"), "done");
  EXPECT_EQ(done.at("pct"), 100);
  const auto& lines = done.at("lines").as_array();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::string(lines[1].as_string()).ends_with(" Now running v1.1.0")) << lines[1];
  EXPECT_TRUE(waitUntil([&] { return agent.config().UpdateID.empty(); }, 10s));

  // Late progress of the finished request does not reopen it.
  agent.stop();
  Reply late = report(
      "edge", edgeToken,
      boost::json::serialize(boost::json::object{{"version", "v1.1.0"},
                                                 {"autoUpdate", true},
                                                 {"updateId", id},
                                                 {"updateStage", "installing"},
                                                 {"updatePct", 90},
                                                 {"updateLog", boost::json::array{"Installing"}}}));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(edgeLog(), done);
}

TEST_F(AgentUpdates, ASiteRequestEndsWithTheAgentsMessageAndANewRequestStartsAfresh) {
  standins::SiteAgentOptions options;
  options.agent = agentOptions(siteToken);
  standins::SiteAgent agent(options);
  agent.setUpdate(runs("v2.0.0"));
  agent.start();
  ASSERT_TRUE(waitUntil([&] { return stateOf(ts).Sites.back().AutoUpdate; }, 10s));

  ASSERT_EQ(ts.call("POST", sitePath("/update", siteID), "", admin).body, kOKBody);
  EXPECT_EQ(auditRows(ts, "site.update"),
            (std::vector<AuditRow>{{org, std::string(kAdminEmail), "site.update", "office"}}));
  ASSERT_TRUE(waitUntil([&] { return !agent.config().UpdateID.empty(); }, 10s));
  std::string id = agent.config().UpdateID;

  // The message together with the request's ID is what ends it, since the version stays v2.0.0.
  agent.setUpdate(runs("v2.0.0", id, "failed", 5, {"Failed: no release for this system yet"},
                       "no release for this system yet"));
  ASSERT_TRUE(waitUntil([&] { return !siteLog().at("running").as_bool(); }, 10s));
  // After a failure the stage, percentage and lines stay as the agent sent them. Being set to
  // "done" and 100 belongs to an end by a new version.
  EXPECT_EQ(siteLog(), boost::json::parse(R"({"running":false,
      "msg":"no release for this system yet","version":"v2.0.0","stage":"failed","pct":5,
      "lines":["Failed: no release for this system yet"]})"));
  EXPECT_TRUE(waitUntil([&] { return agent.config().UpdateID.empty(); }, 10s));

  // A new request clears the outcome and forgets the run shown.
  agent.stop();
  // With the agent stopped, no report can refill the log before it is read. The site's last report
  // is recent enough for it to count as online still.
  ASSERT_EQ(ts.call("POST", sitePath("/update", siteID), "", admin).body, kOKBody);
  json::Value fresh = siteLog();
  EXPECT_EQ(fresh, boost::json::parse(R"({"running":true,"msg":"","version":"v2.0.0",
      "stage":"","pct":0,"lines":[]})"));
  // The new request needs an ID of its own, or a late message for the failed one would end it as
  // well.
  EXPECT_NE(stateOf(ts).Sites.back().UpdateID, id);
}

}  // namespace
}  // namespace lf::test

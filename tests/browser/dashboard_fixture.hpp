#pragma once
// The fixture of the dashboard's browser tests: the real server (with the options a test gives
// it), a signed-in administrator for the test's own API calls, the stand-in edge where a page
// shows agents, and one case of a browser script run against it in a Chromium of its own. For
// use from the test's thread.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/fixtures.hpp"
#include "browser/browser_setup.hpp"
#include "browser/node_child.hpp"
#include "standins/edge_agent.hpp"

namespace lf::test {

using namespace std::chrono_literals;

inline const std::string kDir = LF_BROWSER_DIR;
inline constexpr std::string_view kShareHost = "app.example.com";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Dashboard : ::testing::Test {
  explicit Dashboard(Options options = shortPolls()) : ts(std::move(options)) {}

  TestServer ts;
  TempDir work;
  std::string org;
  std::string orgName;
  Headers admin;
  // Called about every 20 ms while a case runs, for tests that act when the page gets somewhere.
  std::function<void()> tick = [] {};
  // The sending check the stand-in edge of edgeWithAgent reports for each mail relay.
  std::function<model::MailCheck(const model::MailPolicy&)> mailCheck;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kDir + "/node_modules"))
        << "the browser tests' npm packages are not installed; run scripts/install-deps";
    ASSERT_TRUE(std::filesystem::exists(chromium()))
        << chromium() << " is missing; run scripts/install-deps (or set LF_CHROMIUM)";
  }

  // The first administrator, signed in for the test's own API calls.
  void withAdmin() {
    admin = cookieOf(adminCookie(ts));
    org = stateOf(ts).Orgs.at(0).ID;
    orgName = stateOf(ts).Orgs.at(0).Name;
  }

  // Runs one case as the given user; its output when it failed.
  void browse(const std::string& caseName, std::map<std::string, std::string> env = {},
              std::string email = std::string(kAdminEmail),
              std::string password = std::string(kAdminPassword)) {
    env.merge(std::map<std::string, std::string>{
        {"LF_SERVER", ts.url("")},
        {"LF_CHROMIUM", chromium()},
        // Only the share link's name resolves, and only to loopback.
        {"LF_HOST_RULES",
         "MAP " + std::string(kShareHost) + " 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"},
        {"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"},
        {"LF_EMAIL", email},
        {"LF_PASSWORD", password},
        {"LF_ORG", org},
        {"LF_ORG_NAME", orgName},
        {"LF_OUT", work.file("out")},
    });
    auto run = runNode(kDir + "/dashboard.mjs", caseName, env, work.file("node.log"), 90s, tick);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0) << run->output;
  }

  std::string output() { return readFile(work.file("out")); }

  // An edge "edge" open to the organization; the reply carries its id and token.
  Reply addEdge() {
    Reply made = ts.call(
        "POST", "/api/edges",
        boost::json::serialize(boost::json::object{{"name", "edge"},
                                                   {"tunnelAddr", "edge.example.com:51820"},
                                                   {"orgIds", boost::json::array{org.c_str()}}}),
        admin);
    EXPECT_EQ(made.status, 200) << made.body;
    return made;
  }

  // The edge of addEdge, with the stand-in agent following it; returns the
  // edge's id once the agent has reported.
  std::string edgeWithAgent(std::unique_ptr<standins::EdgeAgent>& agent,
                            std::function<uint16_t(const model::Mapping&)> portFor = nullptr) {
    Reply made = addEdge();
    std::string id(made.json().at("id").as_string());
    standins::EdgeAgentOptions o;
    o.agent.server = ts.url("");
    o.agent.token = std::string(made.json().at("token").as_string());
    o.agent.reportEvery = 500ms;
    o.portFor = std::move(portFor);
    o.mailCheck = mailCheck;
    agent = std::make_unique<standins::EdgeAgent>(std::move(o));
    agent->start();
    EXPECT_TRUE(waitUntil(
        [&] {
          state st = stateOf(ts);
          const model::Edge* e = findIn(st.Edges, id);
          return e != nullptr && !e->IPs.empty();
        },
        10s));
    return id;
  }

  std::string localSiteOf(const std::string& edgeID) {
    for (const model::Site& s : stateOf(ts).Sites) {
      if (s.Local && s.EdgeID == edgeID) {
        return s.ID;
      }
    }
    return "";
  }

  std::string addDomain(const std::string& edgeID, const std::string& ip) {
    return createdID(ts.call("POST", "/api/orgs/" + org + "/domains",
                             boost::json::serialize(boost::json::object{
                                 {"name", "example.com"}, {"edgeId", edgeID}, {"ip", ip}}),
                             admin));
  }

  // Creates a mapping from its JSON body; its id.
  std::string mapping(boost::json::object body) {
    Reply r =
        ts.call("POST", "/api/orgs/" + org + "/mappings", boost::json::serialize(body), admin);
    EXPECT_EQ(r.status, 200) << r.body;
    return createdID(r);
  }
};

}  // namespace lf::test

// The self edge against the real server: made once with its local site and kept over restarts,
// remade after a deletion, the token file rewritten private on every start, the start refused
// for listen addresses the dashboard cannot be reached on, and the stand-in edge agent started
// with the file's token coming online and receiving the dashboard mapping after its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/fixtures.hpp"
#include "standins/edge_agent.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeader =
    "# written by Lanterfell for the Strovane on this machine; keep it private\n";

Options selfOptions(const std::string& target = "127.0.0.1:8080") {
  Options o = TestServer::testOptions();
  o.SelfDomain = "Console.Example.COM";
  o.SelfTarget = target;
  o.PollWait = 2s;
  return o;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

const model::Edge& selfEdge(const state& st) {
  const model::Edge* e = findIn(st.Edges, st.Settings.SelfEdgeID);
  EXPECT_NE(e, nullptr);
  static const model::Edge none;
  return e != nullptr ? *e : none;
}

std::vector<std::string> localSitesOf(const state& st, const std::string& edgeID) {
  std::vector<std::string> names;
  for (const model::Site& s : st.Sites) {
    if (s.Local && s.EdgeID == edgeID) {
      names.push_back(s.Name);
    }
  }
  return names;
}

TEST(SelfEdge, IsMadeOnceAndItsTokenFileIsRewrittenPrivateOnEveryStart) {
  TestServer ts(selfOptions());
  const std::string file = ts.dir() + "/self-edge.env";
  state st = stateOf(ts);
  const model::Edge first = selfEdge(st);
  EXPECT_EQ(first.Name, "Lanterfell server");
  EXPECT_EQ(first.TunnelAddr, "Console.Example.COM:51820");
  EXPECT_FALSE(first.TunnelIP.empty());
  EXPECT_TRUE(first.OrgIDs.empty());
  EXPECT_TRUE(first.IPs.empty());
  EXPECT_TRUE(isHex(first.ID, 12) && isHex(first.Token, 48) && isHex(first.AuthKey, 64));
  EXPECT_EQ(localSitesOf(st, first.ID),
            std::vector<std::string>{"Lanterfell server (this machine)"});
  EXPECT_EQ(fileText(file), std::string(kHeader) + "STROVANE_TOKEN=" + first.Token + "\n");
  EXPECT_EQ(modeOf(file), 0600u);

  // An edited, world-readable file is put back as it was; nothing else is made again.
  std::ofstream(file) << "STROVANE_TOKEN=stale\n";
  ::chmod(file.c_str(), 0644);
  ts.restart();
  st = stateOf(ts);
  EXPECT_EQ(st.Edges.size(), 1u);
  EXPECT_EQ(st.Sites.size(), 1u);
  EXPECT_EQ(selfEdge(st).Token, first.Token);
  EXPECT_EQ(fileText(file), std::string(kHeader) + "STROVANE_TOKEN=" + first.Token + "\n");
  EXPECT_EQ(modeOf(file), 0600u);

  // Deleted by an administrator, it comes back new at the next start.
  Headers admin = cookieOf(adminCookie(ts));
  ASSERT_EQ(ts.call("DELETE", "/api/edges/" + first.ID, "", admin).status, 200);
  ts.restart();
  st = stateOf(ts);
  const model::Edge second = selfEdge(st);
  EXPECT_NE(second.ID, first.ID);
  EXPECT_NE(second.Token, first.Token);
  EXPECT_NE(second.AuthKey, first.AuthKey);
  EXPECT_EQ(st.Edges.size(), 1u);
  EXPECT_EQ(localSitesOf(st, second.ID).size(), 1u);
  EXPECT_EQ(fileText(file), std::string(kHeader) + "STROVANE_TOKEN=" + second.Token + "\n");
}

TEST(SelfEdge, StartIsRefusedWhenTheDashboardCannotBeReached) {
  const std::string noPort =
      "LANTERFELL_SELF_DOMAIN needs a listen address like 127.0.0.1:8080: address ";
  const std::string noHost = "the dashboard's listen address needs a host and a port";
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"localhost", noPort + "localhost: missing port in address"},
      {"::1:8080", noPort + "::1:8080: too many colons in address"},
      {":8080", noHost},
      {"127.0.0.1:0", noHost},
      {"127.0.0.1:-80", noHost},
      {"127.0.0.1:http", noHost},
      {"127.0.0.1:", noHost},
      {"127.0.0.1:99999999999999999999", noHost},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto s = Server::New(dir.path(), selfOptions(c.target));
    ASSERT_FALSE(s) << c.target;
    EXPECT_EQ(s.error().message(), c.want) << c.target;
    EXPECT_FALSE(std::filesystem::exists(dir.file("self-edge.env"))) << c.target;
  }
  // The split error stays attached as the cause.
  TempDir dir;
  auto s = Server::New(dir.path(), selfOptions("localhost"));
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "address localhost: missing port in address");
}

TEST(SelfEdge, StartFailsWhenTheTokenFileCannotBeWritten) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("self-edge.env"));
  auto s = Server::New(dir.path(), selfOptions());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write " + dir.file("self-edge.env") + ": Is a directory");
}

// The document an edge agent receives, fetched once with its token.
model::EdgeConfig documentOf(TestServer& ts, const std::string& token) {
  Reply r = agentDocument(ts, "/edge/config", token);
  EXPECT_EQ(r.status, 200) << r.body;
  model::EdgeConfig doc;
  EXPECT_TRUE(json::decode(r.body, doc)) << r.body;
  return doc;
}

std::vector<std::string> mappingIDs(const model::EdgeConfig& doc) {
  std::vector<std::string> ids;
  for (const model::Mapping& m : doc.Mappings) {
    ids.push_back(m.ID);
  }
  return ids;
}

TEST(SelfEdge, TheAgentWithTheFilesTokenComesOnlineAndGetsTheDashboardLast) {
  TestServer ts(selfOptions());
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = stateOf(ts).Orgs.at(0).ID;
  Reply other = ts.call("POST", "/api/edges",
                        R"({"name":"other","tunnelAddr":"other.example.com:51820"})", admin);
  ASSERT_EQ(other.status, 200) << other.body;
  state st = stateOf(ts);
  const std::string self = st.Settings.SelfEdgeID;
  const std::string local = st.Sites.at(0).ID;
  ASSERT_EQ(st.Sites.at(0).EdgeID, self);
  // A stored mapping on each edge; the self edge's comes before the dashboard.
  std::string otherID = createdID(other);
  changeState(ts, [&](state& stored) {
    for (const auto& [id, edge] : {std::pair{"m-self", self}, std::pair{"m-other", otherID}}) {
      model::Mapping m;
      m.ID = id;
      m.OrgID = org;
      m.Name = id;
      m.Proto = "tcp";
      m.EdgeID = edge;
      m.Port = 9000;
      m.Enabled = true;
      m.Targets = {model::Target{local, "127.0.0.1", 9}};
      stored.Mappings.push_back(m);
    }
  });

  std::string file = fileText(ts.dir() + "/self-edge.env");
  const std::string key = "STROVANE_TOKEN=";
  std::string token = file.substr(file.find(key) + key.size());
  token.pop_back();  // the line feed
  standins::EdgeAgentOptions o;
  o.agent.server = ts.url("");
  o.agent.token = token;
  standins::EdgeAgent agent(o);
  agent.start();
  ASSERT_TRUE(agent.loop().waitReported(stateOf(ts).Version, 5s)) << agent.loop().lastError();

  model::EdgeConfig doc = agent.config();
  EXPECT_EQ(doc.EdgeID, self);
  ASSERT_EQ(mappingIDs(doc), (std::vector<std::string>{"m-self", "lanterfell-dashboard"}));
  model::Mapping want;
  want.ID = "lanterfell-dashboard";
  want.Name = "Lanterfell dashboard";
  want.Proto = "https";
  want.EdgeID = self;
  want.BindIP = "0.0.0.0";
  want.Port = 443;
  want.Hostname = "console.example.com";
  want.Enabled = true;
  want.RedirectHTTP = true;
  want.HealthSeconds = -1;
  want.Targets = {model::Target{local, "127.0.0.1", 8080}};
  EXPECT_EQ(json::encode(doc.Mappings.back()), json::encode(want));
  EXPECT_EQ(stateOf(ts).Mappings.size(), 2u) << "the dashboard mapping is never stored";

  Reply edges = ts.call("GET", "/api/edges", "", admin);
  ASSERT_EQ(edges.status, 200);
  json::Value listed = edges.json();
  for (const auto& e : listed.as_array()) {
    EXPECT_EQ(e.at("online").as_bool(), e.at("id").as_string() == self) << e;
  }
  EXPECT_EQ(mappingIDs(documentOf(ts, std::string(other.json().at("token").as_string()))),
            std::vector<std::string>{"m-other"});
}

TEST(SelfEdge, WithoutASelfDomainTheFormerSelfEdgeIsAnOrdinaryEdge) {
  TestServer ts;
  EXPECT_TRUE(stateOf(ts).Edges.empty());
  EXPECT_FALSE(std::filesystem::exists(ts.dir() + "/self-edge.env"));
  Headers admin = cookieOf(adminCookie(ts));
  Reply e =
      ts.call("POST", "/api/edges", R"({"name":"was self","tunnelAddr":"a.example.com:1"})", admin);
  ASSERT_EQ(e.status, 200) << e.body;
  changeState(ts, [&](state& st) { st.Settings.SelfEdgeID = createdID(e); });
  EXPECT_TRUE(documentOf(ts, std::string(e.json().at("token").as_string())).Mappings.empty());
}

}  // namespace
}  // namespace lf::test

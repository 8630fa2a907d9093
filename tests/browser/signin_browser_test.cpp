// Visitor sign-in in a real browser. Each test starts the server, a target service, the
// stand-in edge (serving the protected mapping on its public port on 127.0.0.1) and the mail
// stand-in, then runs one case of signin.mjs: Debian's Chromium, driven by playwright-core,
// resolves the mapping's hostname to 127.0.0.1, opens the page, is sent to the sign-in page and
// signs in there. The driver reads e-mailed codes from the mail stand-in and hands them to the
// script through a file.

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "api/echo_service.hpp"
#include "api/fixtures.hpp"
#include "browser/browser_setup.hpp"
#include "browser/node_child.hpp"
#include "standins/edge_agent.hpp"
#include "standins/smtp_server.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;

constexpr std::string_view kHost = "app.example.com";
constexpr std::string_view kPassword = "open sesame";
const std::string kScript = std::string(LF_BROWSER_DIR) + "/signin.mjs";

struct Browser : ::testing::Test {
  TestServer ts{shortPolls()};
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = stateOf(ts).Orgs.at(0).ID;
  EchoService target{"target"};
  SMTPStandIn mail{SMTPStandIn::Config{}};
  TempDir work;
  uint16_t port = freePort();
  std::string edgeID, edgeToken, localSite, mappingID;
  std::unique_ptr<standins::EdgeAgent> edge;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(std::string(LF_BROWSER_DIR) + "/node_modules"))
        << "playwright-core is not installed; run scripts/install-deps";
    ASSERT_TRUE(std::filesystem::exists(chromium()))
        << chromium() << " is missing; run scripts/install-deps (or set LF_CHROMIUM)";
    ASSERT_NE(port, 0);
    ASSERT_EQ(ts.call("PUT", "/api/orgs/" + org, R"({"allowLocal":true})", admin).status, 200);
    Reply made = ts.call("POST", "/api/edges",
                         boost::json::serialize(object{{"name", "edge"},
                                                       {"tunnelAddr", "edge.example.com:51820"},
                                                       {"orgIds", array{org.c_str()}}}),
                         admin);
    ASSERT_EQ(made.status, 200) << made.body;
    edgeID = made.json().at("id").as_string();
    edgeToken = made.json().at("token").as_string();
    for (const model::Site& s : stateOf(ts).Sites) {
      if (s.Local && s.EdgeID == edgeID) {
        localSite = s.ID;
      }
    }
    ASSERT_FALSE(localSite.empty());
    ASSERT_EQ(
        ts.call("POST", "/api/orgs/" + org + "/domains", nameBody("example.com"), admin).status,
        200);
    changeState(ts, [&](state& st) {
      st.Settings.SMTP = SMTP{"127.0.0.1", mail.port(), "", "", "signin@example.com", "none"};
    });
  }

  // Publishes the mapping "Team wiki" of app.example.com on the free port with the access
  // settings given, and waits until the edge stand-in serves it there.
  void publish(object auth) {
    object body{
        {"name", "Team wiki"},
        {"proto", "http"},
        {"edgeId", edgeID},
        {"port", port},
        {"hostname", kHost},
        {"enabled", true},
        {"auth", std::move(auth)},
        {"newPassword", kPassword},
        {"targets",
         array{object{{"siteId", localSite}, {"host", "127.0.0.1"}, {"port", target.port()}}}}};
    mappingID = createdID(
        ts.call("POST", "/api/orgs/" + org + "/mappings", boost::json::serialize(body), admin));
    ASSERT_FALSE(mappingID.empty());
    standins::EdgeAgentOptions o;
    o.agent.server = ts.url("");
    o.agent.token = edgeToken;
    o.portFor = [](const model::Mapping& m) { return static_cast<uint16_t>(m.Port); };
    edge = std::make_unique<standins::EdgeAgent>(std::move(o));
    edge->start();
    ASSERT_TRUE(waitUntil([&] { return edge->ports().contains(mappingID); }, 5s))
        << edge->loop().lastError();
    ASSERT_EQ(edge->ports().at(mappingID), port);
  }

  // The code of the first sign-in mail the mail stand-in received, or empty.
  std::string mailedCode() {
    static const std::regex code("Your code is ([0-9]{6})");
    for (const SMTPStandIn::Session& s : mail.sessions()) {
      for (const std::string& data : s.data) {
        std::smatch m;
        if (std::regex_search(data, m, code)) {
          return m[1].str();
        }
      }
    }
    return "";
  }

  // Runs one case of the script, opening /hello plus `query` and signing in with `secret` and
  // `email` where the case asks for them; its output when it failed.
  void browse(const std::string& caseName, const std::string& query = "",
              const std::string& secret = std::string(kPassword),
              const std::string& email = "guest@example.com") {
    browseURL(caseName,
              "http://" + std::string(kHost) + ":" + std::to_string(port) + "/hello" + query,
              secret, email);
  }

  // The same, opening the address given.
  void browseURL(const std::string& caseName, const std::string& visit,
                 const std::string& secret = std::string(kPassword),
                 const std::string& email = "guest@example.com") {
    std::string codeFile = work.file("code");
    bool handed = false;
    auto tick = [&] {
      std::string code = handed ? "" : mailedCode();
      if (!code.empty()) {
        // Written whole, then renamed, so the script never reads half of it.
        std::ofstream(codeFile + ".part") << code << "\n";
        std::filesystem::rename(codeFile + ".part", codeFile);
        handed = true;
      }
    };
    std::map<std::string, std::string> env = {
        {"LF_VISIT", visit},
        {"LF_SERVER", ts.url("")},
        {"LF_HOST", std::string(kHost)},
        {"LF_NAME", "Team wiki"},
        {"LF_SECRET", secret},
        {"LF_EMAIL", email},
        {"LF_CODE_FILE", codeFile},
        {"LF_CHROMIUM", chromium()},
        // Only the mapping's name resolves, and only to loopback.
        {"LF_HOST_RULES",
         "MAP " + std::string(kHost) + " 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"},
        {"LF_PROVIDER", "Corp"},
        {"LF_PROVIDER_ID", "p1"},
        {"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"},
    };
    auto run = runNode(kScript, caseName, env, work.file("node.log"), 60s, tick);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0) << run->output;
  }
};

TEST_F(Browser, PasswordSignInHandsTheVisitorBackToTheTarget) {
  publish(object{{"password", true}});
  browse("password");
  EXPECT_EQ(auditRows(ts, "resource.login"),
            (std::vector<AuditRow>{{org, "password", "resource.login", "Team wiki"}}));
}

TEST_F(Browser, WrongPasswordShowsTheMessageInTheAlertLine) {
  publish(object{{"password", true}});
  browse("wrong-password");
  EXPECT_TRUE(auditRows(ts, "resource.login").empty());
}

TEST_F(Browser, EmailedCodeFromTheMailServerSignsIn) {
  publish(object{{"email", true}, {"allowedMails", array{"guest@example.com"}}});
  browse("email-code");
  EXPECT_EQ(auditRows(ts, "resource.login"),
            (std::vector<AuditRow>{{org, "guest@example.com", "resource.login", "Team wiki"}}));
}

}  // namespace
}  // namespace lf::test

namespace lf::test {
namespace {

// The link an administrator makes for the published mapping.
std::string shareLink(Browser& b, const std::string& body) {
  Reply r = b.ts.call("POST", "/api/orgs/" + b.org + "/mappings/" + b.mappingID + "/shares", body,
                      b.admin);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? std::string(r.json().at("url").as_string()) : "";
}

TEST_F(Browser, ShareLinkIsRedeemedWithoutAQuestionUntilItIsUsedUp) {
  publish(object{{"password", true}});
  std::string link = shareLink(*this, R"({"name":"guests","maxUses":1})");
  ASSERT_TRUE(
      link.starts_with("http://" + std::string(kHost) + ":" + std::to_string(port) + "/?lf_share="))
      << link;
  browseURL("share-link", link);
  EXPECT_EQ(stateOf(ts).Shares.at(0).Uses, 1);
  EXPECT_EQ(auditRows(ts, "resource.login"),
            (std::vector<AuditRow>{{org, "share:guests", "resource.login", "Team wiki"}}));
  browseURL("share-link-refused", link);
  EXPECT_EQ(stateOf(ts).Shares.at(0).Uses, 1);
}

TEST_F(Browser, ExpiredShareLinkIsRefused) {
  publish(object{{"password", true}});
  std::string link = shareLink(*this, R"({"name":"guests","hours":1})");
  changeState(ts, [](state& st) { st.Shares.at(0).Expires = Time::now().add(-1s); });
  browseURL("share-link-refused", link);
  EXPECT_TRUE(auditRows(ts, "resource.login").empty());
}

TEST_F(Browser, DashboardSignInOnThePageThenContinueAndTheProvidersLink) {
  publish(object{{"sso", true}});
  changeState(ts, [](state& st) {
    IdP corp;
    corp.ID = "p1";
    corp.Name = "Corp";
    st.IdPs.push_back(corp);
  });
  browse("account", "", std::string(kAdminPassword), std::string(kAdminEmail));
  EXPECT_EQ(
      auditRows(ts, "resource.login"),
      (std::vector<AuditRow>{{org, std::string(kAdminEmail), "resource.login", "Team wiki"}}));
}

}  // namespace
}  // namespace lf::test

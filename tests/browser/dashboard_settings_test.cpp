// The Settings page and the agents' versions in a real browser: the general settings, the mail
// password kept on an empty save and used by a test mail to the stand-in mail server, monitors
// synchronised to the stand-in monitoring server, a server update from the stand-in release
// server followed through the restart, and the Edges page offering a newer agent release.

#include <atomic>
#include <fstream>

#include "api/releases.hpp"
#include "browser/dashboard_fixture.hpp"
#include "standins/smtp_server.hpp"
#include "standins/vintrel_standin.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;

// What the server's options need before it starts: the release server, the installed
// executable an update replaces, and a restart hook that notes the call and returns, so the
// test restarts the server itself.
struct Releases {
  std::unique_ptr<standins::ReleaseServer> releases = [] {
    auto rs = standins::ReleaseServer::open();
    EXPECT_TRUE(rs.has_value());
    return std::move(*rs);
  }();
  TempDir install;
  std::string exe = install.file("lanterfell");
  std::shared_ptr<std::atomic<bool>> restartAsked = std::make_shared<std::atomic<bool>>(false);

  Releases() {
    std::ofstream(exe, std::ios::binary) << "old executable";
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  }

  Options options() const {
    Options o = shortPolls();
    o.Version = "v1.2.9";
    o.AutoUpdate = true;
    o.UpdateServer = releases->base();
    o.UpdateExePath = exe;
    o.UpdateRestart = [asked = restartAsked](const std::string&) -> Status {
      asked->store(true);
      return {};
    };
    return o;
  }
};

struct DashboardSettings : Releases, Dashboard {
  DashboardSettings() : Dashboard(options()) {}
};

TEST_F(DashboardSettings, GeneralSettingsAreSavedOnceTheAddressIsMended) {
  withAdmin();
  browse("settings-general",
         {{"LF_URL", "https://lanterfell.example.com/"}, {"LF_ACME", "certs@example.com"}});
  state st = stateOf(ts);
  EXPECT_EQ(st.Settings.DashboardURL, "https://lanterfell.example.com");
  EXPECT_EQ(st.Settings.AcmeEmail, "certs@example.com");
  EXPECT_TRUE(st.Settings.AcmeStaging);
  EXPECT_EQ(auditRows(ts, "settings.update").size(), 1u) << "the refused save was kept";
}

TEST_F(DashboardSettings, MailPasswordIsNeverShownAndAnEmptySaveKeepsIt) {
  withAdmin();
  SMTPStandIn::Config mail;
  mail.user = "mailer";
  mail.pass = "mail secret";
  SMTPStandIn smtp(mail);
  browse("settings-mail", {{"LF_SMTP_PORT", std::to_string(smtp.port())},
                           {"LF_SECRET", mail.pass},
                           {"LF_SENDER", "lanterfell@example.com"}});
  EXPECT_EQ(stateOf(ts).Settings.SMTP.Pass, mail.pass);
  ASSERT_TRUE(smtp.waitIdle());
  std::vector<SMTPStandIn::Session> sessions = smtp.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].authenticated) << "the kept password did not sign in";
  EXPECT_EQ(sessions[0].mailFrom, "lanterfell@example.com");
  EXPECT_EQ(sessions[0].rcptTo, std::vector<std::string>{std::string(kAdminEmail)});
  ASSERT_EQ(sessions[0].data.size(), 1u);
  EXPECT_NE(sessions[0].data[0].find("Subject: Lanterfell test email\r\n"), std::string::npos);
}

TEST_F(DashboardSettings, MonitorSyncShowsWhyARunFailedThenSyncs) {
  withAdmin();
  addEdgeSiteAndDomain(ts, org);
  mapping(
      object{{"name", "wiki"},
             {"proto", "https"},
             {"edgeId", "e1"},
             {"port", 443},
             {"hostname", "wiki.example.com"},
             {"healthPath", "/up"},
             {"enabled", true},
             {"targets", array{object{{"siteId", "s1"}, {"host", "127.0.0.1"}, {"port", 80}}}}});
  standins::VintrelStandin vintrel;
  browse("settings-monitors", {{"LF_VINTREL", vintrel.url()},
                               {"LF_PLAIN_KEY", std::string(vintrel.kPlainKey)},
                               {"LF_ADMIN_KEY", std::string(vintrel.kAdminKey)}});
  std::map<std::string, json::Value> monitors = vintrel.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors.begin()->second.at("target").as_string(), "https://wiki.example.com/up");
  state st = stateOf(ts);
  EXPECT_EQ(st.Settings.Vintrel.Token, vintrel.kAdminKey);
  EXPECT_EQ(st.Settings.Vintrel.Monitors.size(), 1u);
}

TEST_F(DashboardSettings, ServerUpdateIsFollowedThroughTheRestartToDone) {
  withAdmin();
  publishGood(*releases, "Tarquel/lanterfell", "v1.3.0");
  // Plays the in-place restart once the update asked for it: the server goes away for long
  // enough that the page sees its polls fail, then comes back on the same address.
  enum class Phase { Running, Down, Back } phase = Phase::Running;
  std::chrono::steady_clock::time_point downSince;
  tick = [&] {
    if (phase == Phase::Running && restartAsked->load()) {
      ASSERT_TRUE(waitUntil(
          [&] {
            Reply r = ts.call("GET", "/api/admin/update/status", "", admin);
            return r.status == 200 && !r.json().at("running").as_bool();
          },
          10s));
      ts.stop();
      phase = Phase::Down;
      downSince = std::chrono::steady_clock::now();
    } else if (phase == Phase::Down && std::chrono::steady_clock::now() - downSince > 4s) {
      ts.startAgain();
      phase = Phase::Back;
    }
  };
  browse("settings-update", {{"LF_LATEST", "v1.3.0"}});
  EXPECT_EQ(phase, Phase::Back);
  EXPECT_EQ(readFile(exe), fakeApp("v1.3.0"));
}

standins::AgentUpdate updateFields(const std::string& version, bool autoUpdate) {
  standins::AgentUpdate u;
  u.version = version;
  u.autoUpdate = autoUpdate;
  return u;
}

// The newest edge agent release is v1.10.0: newer than v1.9.0 number by number, though not as
// text. Edge "north" updates itself, "south" does not, "east" is already on it.
struct DashboardVersions : DashboardSettings {
  struct Reporting {
    std::string id;
    std::unique_ptr<standins::EdgeAgent> agent;
  };

  Reporting edgeReporting(const std::string& name, const std::string& version, bool autoUpdate) {
    Reply made = ts.call("POST", "/api/edges",
                         boost::json::serialize(object{{"name", name},
                                                       {"tunnelAddr", name + ".example.com:51820"},
                                                       {"orgIds", array{org.c_str()}}}),
                         admin);
    EXPECT_EQ(made.status, 200) << made.body;
    Reporting r{std::string(made.json().at("id").as_string()), nullptr};
    standins::EdgeAgentOptions o;
    o.agent.server = ts.url("");
    o.agent.token = std::string(made.json().at("token").as_string());
    o.agent.reportEvery = 500ms;
    r.agent = std::make_unique<standins::EdgeAgent>(std::move(o));
    r.agent->setUpdate(updateFields(version, autoUpdate));
    r.agent->start();
    EXPECT_TRUE(waitUntil(
        [&] {
          state st = stateOf(ts);
          const model::Edge* e = findIn(st.Edges, r.id);
          return e != nullptr && e->Version == version;
        },
        10s));
    return r;
  }
};

TEST_F(DashboardVersions, ANewerReleaseIsOfferedWhereTheAgentUpdatesItself) {
  withAdmin();
  releases->publish("Tarquel/strovane", "v1.10.0");
  Reporting north = edgeReporting("north", "v1.9.0", true);
  Reporting south = edgeReporting("south", "v1.9.0", false);
  Reporting east = edgeReporting("east", "v1.10.0", true);
  // Once the page has shown north's update as pending, north reports the new release.
  bool reported = false;
  tick = [&] {
    if (!reported && output() == "updating") {
      north.agent->setUpdate(updateFields("v1.10.0", true));
      reported = true;
    }
  };
  browse("versions");
  EXPECT_TRUE(reported);
  state st = stateOf(ts);
  const model::Edge* e = findIn(st.Edges, north.id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->UpdateMsg, "updated to v1.10.0");
  EXPECT_TRUE(e->UpdateID.empty());
}

}  // namespace
}  // namespace lf::test

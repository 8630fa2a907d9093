// The server settings through the API: the document with its masked secrets, the secrets
// sealed on disk and kept when a change leaves them empty, each refusal storing nothing, and
// which changes are announced to agents.

#include <gtest/gtest.h>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"

namespace lf::test {
namespace {

const std::string kSettings = "/api/admin/settings";

const std::string kFull = R"({
  "dashboardUrl": "  https://lf.example.com//  ",
  "acmeEmail": "certs@example.com",
  "acmeStaging": true,
  "smtp": {"host": "mail.example.com", "port": 587, "user": "mailer", "pass": "smtp secret",
           "from": "lf@example.com", "mode": "starttls"},
  "vintrel": {"enabled": true, "url": " https://vintrel.example.com/ ", "token": "vt secret",
              "policyId": " p1 ", "public": true, "monitors": {"x": "y"}},
  "selfEdgeId": "ignored"
})";

const std::string kFullDoc =
    R"({"settings":{"dashboardUrl":"https://lf.example.com","acmeEmail":"certs@example.com",)"
    R"("acmeStaging":true,"smtp":{"host":"mail.example.com","port":587,"user":"mailer",)"
    R"("from":"lf@example.com","mode":"starttls"},"vintrel":{"enabled":true,)"
    R"("url":"https://vintrel.example.com","token":"","policyId":"p1","public":true,)"
    R"("allowPrivate":false},"selfEdgeId":"self-edge"},"smtpPassSet":true,)"
    R"("vintrelTokenSet":true,"vintrelSync":{"at":"0001-01-01T00:00:00Z","error":"",)"
    R"("monitors":0}})"
    "\n";

struct Admin {
  explicit Admin(Options o = TestServer::testOptions()) : ts(std::move(o)) {
    admin = cookieOf(adminCookie(ts));
    changeState(ts, [](state& st) { st.Settings.SelfEdgeID = "self-edge"; });
  }
  Reply get() { return ts.call("GET", kSettings, "", admin); }
  Reply put(const std::string& body) { return ts.call("PUT", kSettings, body, admin); }

  TestServer ts;
  Headers admin;
};

std::string storedSettings(TestServer& ts) {
  sqlite::Conn conn = openDisk(ts.dir());
  return rowData(conn, "settings", "main").value_or("");
}

TEST(Settings, RoundTripMasksTheSecretsAndSealsThemOnDisk) {
  Admin a;
  EXPECT_EQ(a.put(kFull).body, kOKBody);
  EXPECT_EQ(a.get().body, kFullDoc);
  EXPECT_EQ(auditRows(a.ts, "settings.update"),
            (std::vector<AuditRow>{{"", "admin@example.com", "settings.update", ""}}));

  std::string row = storedSettings(a.ts);
  auto disk = json::parse(row);
  ASSERT_TRUE(disk) << row;
  EXPECT_TRUE(disk->at("smtp").at("pass").as_string().starts_with("enc1:")) << row;
  EXPECT_TRUE(disk->at("vintrel").at("token").as_string().starts_with("enc1:")) << row;
  EXPECT_EQ(row.find("smtp secret"), std::string::npos);
  EXPECT_EQ(row.find("vt secret"), std::string::npos);

  // Empty secrets keep the stored ones, also across a restart.
  std::string keep = kFull;
  keep.replace(keep.find("smtp secret"), 11, "");
  keep.replace(keep.find("vt secret"), 9, "");
  EXPECT_EQ(a.put(keep).body, kOKBody);
  a.ts.restart();
  a.admin = cookieOf(signIn(a.ts, std::string(kAdminEmail), std::string(kAdminPassword)));
  EXPECT_EQ(a.get().body, kFullDoc);
  const Settings st = stateOf(a.ts).Settings;
  EXPECT_EQ(st.SMTP.Pass, "smtp secret");
  EXPECT_EQ(st.Vintrel.Token, "vt secret");
}

TEST(Settings, RefusedSettingsAnswerTheirMessageAndStoreNothing) {
  Admin a;
  ASSERT_EQ(a.put(kFull).body, kOKBody);
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {R"({"dashboardUrl":"ftp://lf.example.com"})",
       "Dashboard URL must start with http:// or https://"},
      {R"({"dashboardUrl":"lf.example.com"})", "Dashboard URL must start with http:// or https://"},
      {R"({"smtp":{"mode":"ssl"}})", "Smtp mode must be starttls, tls or none"},
      {R"({"smtp":{"mode":"TLS"}})", "Smtp mode must be starttls, tls or none"},
      {R"({"smtp":{"port":65536}})",
       "Smtp port must be between 0 and 65535 (0 picks the usual port)"},
      {R"({"smtp":{"port":-1}})", "Smtp port must be between 0 and 65535 (0 picks the usual port)"},
      {R"({"smtp":{"from":"nobody"}})", "Enter a valid sender email address"},
      {R"({"smtp":{"from":"a@b\r\nBcc: c@d"}})", "Enter a valid sender email address"},
      {R"({"acmeEmail":"certs"})", "Enter a valid email address for certificate notices"},
      {R"({"vintrel":{"enabled":true,"url":"ftp://v.example.com","token":"t"}})",
       "Enter Vintrel's address, such as https://vintrel.example.com"},
      {R"({"vintrel":{"enabled":true,"url":"https://","token":"t"}})",
       "Enter Vintrel's address, such as https://vintrel.example.com"},
      {R"({"smtp":{"port":"587"}})", "Invalid request body"},
      {R"({"acmeStaging":"yes"})", "Invalid request body"},
      {R"({"vintrel":[]})", "Invalid request body"},
      {R"({"smtp":{"port":1e30}})", "Invalid request body"},
      {"{\"acmeEmail\":\"" + std::string(2 << 20, 'a') + "@b\"}", "Invalid request body"},
  };
  const state before = stateOf(a.ts);
  for (const Case& c : cases) {
    Reply r = a.put(c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, errorBody(c.error)) << c.body.substr(0, 80);
  }
  const state after = stateOf(a.ts);
  EXPECT_EQ(json::encode(after.Settings), json::encode(before.Settings));
  EXPECT_EQ(after.Version, before.Version);
  EXPECT_EQ(auditRows(a.ts, "settings.update").size(), 1u);
}

TEST(Settings, MonitorTokenIsNeededOnlyWhenSynchronisationIsOn) {
  Admin a;
  EXPECT_EQ(a.put(R"({"vintrel":{"enabled":false,"url":"not an address"}})").body, kOKBody);
  Reply r = a.put(R"({"vintrel":{"enabled":true,"url":"https://v.example.com"}})");
  EXPECT_EQ(r.body, errorBody("Enter an administrator's API key from Vintrel's Account page"));
}

TEST(Settings, RememberedMonitorsStayUnlessTheAddressChangesAndAreNeverShown) {
  Admin a;
  ASSERT_EQ(a.put(kFull).body, kOKBody);
  changeState(a.ts, [](state& st) { st.Settings.Vintrel.Monitors = {{"map1", "mon1"}}; });
  ASSERT_EQ(a.put(kFull).body, kOKBody);
  EXPECT_EQ(stateOf(a.ts).Settings.Vintrel.Monitors,
            (std::map<std::string, std::string>{{"map1", "mon1"}}));
  EXPECT_EQ(a.get().body, kFullDoc);
  std::string moved = kFull;
  moved.replace(moved.find("vintrel.example.com"), 19, "monitors.example.com");
  ASSERT_EQ(a.put(moved).body, kOKBody);
  EXPECT_TRUE(stateOf(a.ts).Settings.Vintrel.Monitors.empty());
}

TEST(Settings, OnlyWhatEdgesSeeIsAnnouncedToAgents) {
  Admin a;
  ASSERT_EQ(a.put(kFull).body, kOKBody);
  struct Case {
    std::string from, to;
    bool announced;
  };
  const Case cases[] = {
      {R"("mail.example.com")", R"("relay.example.com")", false},
      {R"(" p1 ")", R"("p2")", false},
      {R"(https://lf.example.com//)", R"(https://lf2.example.com)", true},
      {R"("certs@example.com")", R"("pki@example.com")", true},
      {R"("acmeStaging": true)", R"("acmeStaging": false)", true},
  };
  std::string body = kFull;
  for (const Case& c : cases) {
    size_t at = body.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    body.replace(at, c.from.size(), c.to);
    const int64_t version = stateOf(a.ts).Version;
    EXPECT_EQ(a.put(body).body, kOKBody);
    EXPECT_EQ(stateOf(a.ts).Version, version + (c.announced ? 1 : 0)) << c.to;
  }
}

TEST(Settings, DashboardAddressFromTheStartOptionCannotBeChanged) {
  Options o = TestServer::testOptions();
  o.DashboardURL = "https://fixed.example.com/";
  Admin a(o);
  EXPECT_EQ(a.put(R"({"dashboardUrl":"https://other.example.com","acmeEmail":"x@y"})").body,
            kOKBody);
  const Settings st = stateOf(a.ts).Settings;
  EXPECT_EQ(st.DashboardURL, "https://fixed.example.com");
  EXPECT_EQ(st.AcmeEmail, "x@y");
  EXPECT_EQ(st.SelfEdgeID, "self-edge");
}

}  // namespace
}  // namespace lf::test

// The dashboard in a real browser. Each test starts the server with what its case needs (the
// stand-in edge where a page shows agents), then runs one case of dashboard.mjs against it in
// a Chromium of its own. After a case, the test checks what the page changed in the state.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/echo_service.hpp"
#include "base/crypto.hpp"
#include "browser/dashboard_fixture.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;

// One entry for a mapping's "targets" list. The host is fixed to loopback, so a caller chooses
// just the site and the port.
object target(const std::string& site, int port) {
  return object{{"siteId", site}, {"host", "127.0.0.1"}, {"port", port}};
}

// Runs without withAdmin, because the page itself has to make the first account. LF_ORG and
// LF_ORG_NAME are therefore empty in this case.
TEST_F(Dashboard, FirstRunSetupThenSignIn) {
  browse("setup");
  state st = stateOf(ts);
  ASSERT_EQ(st.Users.size(), 1u);
  EXPECT_EQ(st.Users[0].Email, kAdminEmail);
  EXPECT_EQ(st.Users[0].Name, "Ada");
  EXPECT_EQ(st.Orgs.at(0).Name, "Acme");
}

// Nothing is checked in the state afterwards; the verdict is the script's exit code, which browse
// expects to be 0.
TEST_F(Dashboard, SignedOutAddressOpensAfterSignIn) {
  withAdmin();
  browse("deep-link");
}

TEST_F(Dashboard, MemberSeesOnlyMyAppsAndAccount) {
  withAdmin();
  std::string user = insertUser(ts, "member@example.com", "member password");
  // The account is written straight into the state with the Member role. LF_ORG still names the
  // administrator's organization, which is now this user's as well.
  insertMember(ts, user, org, roleNamed(ts, org, "Member"));
  browse("member", {}, "member@example.com", "member password");
}

TEST_F(Dashboard, BackButtonDrawsThePageOfTheAddress) {
  withAdmin();
  browse("back");
}

TEST_F(Dashboard, LateDrawIsThrownAway) {
  withAdmin();
  browse("stale-draw");
}

TEST_F(Dashboard, SessionEndingDuringARefreshShowsSignInOnce) {
  withAdmin();
  browse("session-end");
}

TEST_F(Dashboard, RefreshWaitsForOpenDialogsAndFocusedFields) {
  withAdmin();
  addEdgeSiteAndDomain(ts, org);
  mapping(object{{"name", "db"},
                 {"proto", "tcp"},
                 {"edgeId", "e1"},
                 {"port", 5432},
                 {"enabled", true},
                 {"tags", array{"database"}},
                 {"targets", array{target("s1", 5432)}}});
  browse("no-redraw");
}

TEST_F(Dashboard, StoredOrganizationTheUserLeftIsReplacedByTheFirst) {
  withAdmin();
  std::string other = createOrg(ts, admin, "Other");
  std::string user = insertUser(ts, "member@example.com", "member password");
  insertMember(ts, user, org, roleNamed(ts, org, "Member"));
  insertMember(ts, user, other, roleNamed(ts, other, "Member"));
  // The user joins both organizations and is then taken out of the second, so LF_LEFT_ORG names an
  // organization that still exists but no longer has this member.
  ASSERT_EQ(ts.call("DELETE", "/api/orgs/" + other + "/members/" + user, "", admin).status, 200);
  browse("org-fallback", {{"LF_LEFT_ORG", other}}, "member@example.com", "member password");
}

TEST_F(Dashboard, WizardPublishesAnHTTPSWebsiteOnTheEdge) {
  withAdmin();
  // Declared in the test body, so the agent is destroyed before the fixture's server, which it
  // keeps talking to.
  std::unique_ptr<standins::EdgeAgent> agent;
  std::string edge = edgeWithAgent(agent);
  addDomain(edge, "127.0.0.1");
  browse("wizard", {{"LF_SITE_NAME", "edge (this machine)"}, {"LF_SECRET", "wiki secret"}});
  // Looks in the agent's own configuration, not in the server's state, so a match means the
  // mapping has travelled all the way to the edge. The result is empty until then.
  auto served = [&]() -> std::optional<model::Mapping> {
    for (const model::Mapping& m : agent->config().Mappings) {
      if (m.Hostname == "wiki.example.com") {
        return m;
      }
    }
    return std::nullopt;
  };
  // The script can end before the agent has fetched the change. Ten seconds leave room for five of
  // the 2-second poll waits set by shortPolls.
  ASSERT_TRUE(waitUntil([&] { return served().has_value(); }, 10s));
  model::Mapping m = *served();
  EXPECT_EQ(m.Name, "Team wiki");
  EXPECT_EQ(m.Proto, "https");
  EXPECT_EQ(m.Port, 443);
  // The address the domain was added with above.
  EXPECT_EQ(m.BindIP, "127.0.0.1");
  EXPECT_TRUE(m.RedirectHTTP);
  ASSERT_EQ(m.Targets.size(), 1u);
  EXPECT_EQ(m.Targets[0].SiteID, localSiteOf(edge));
  EXPECT_EQ(m.Targets[0].Port, 8080);
  EXPECT_TRUE(m.Auth.Password);
  EXPECT_EQ(m.Auth.SessionHours, 24);
  // The mapping carries just the flag that a password is asked for; the password's hash is kept
  // apart, in Secrets under the mapping's id.
  EXPECT_TRUE(stateOf(ts).Secrets.contains(m.ID));
}

TEST_F(Dashboard, PauseKeepsThePassword) {
  withAdmin();
  addEdgeSiteAndDomain(ts, org);
  std::string id = mapping(object{{"name", "Team wiki"},
                                  {"proto", "https"},
                                  {"edgeId", "e1"},
                                  {"port", 443},
                                  {"hostname", "wiki.example.com"},
                                  {"enabled", true},
                                  {"auth", object{{"password", true}}},
                                  {"newPassword", "wiki secret"},
                                  {"targets", array{target("s1", 8080)}}});
  // Taken before the case so that the stored hash itself can be compared at the end. The
  // Auth.Password flag alone would stay true even if the password had been replaced.
  std::string hash = stateOf(ts).Secrets.at(id).PasswordHash;
  browse("pause");
  state st = stateOf(ts);
  const model::Mapping* m = findIn(st.Mappings, id);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->Enabled);
  EXPECT_TRUE(m->Auth.Password);
  EXPECT_EQ(st.Secrets.at(id).PasswordHash, hash);
}

TEST_F(Dashboard, StatusWordsComeFromAgentReports) {
  withAdmin();
  EchoService service{"target"};
  std::unique_ptr<standins::EdgeAgent> agent;
  std::string edge = edgeWithAgent(agent);
  std::string local = localSiteOf(edge);
  addDomain(edge, "127.0.0.1");
  // The public port follows from the protocol, 80 for http and 443 for https, and the hostname
  // from the name: "alpha" becomes alpha.example.com, inside the domain added above.
  auto web = [&](const std::string& name, const std::string& proto, bool enabled, array targets) {
    return mapping(object{{"name", name},
                          {"proto", proto},
                          {"edgeId", edge},
                          {"port", proto == "http" ? 80 : 443},
                          {"hostname", name + ".example.com"},
                          {"enabled", enabled},
                          {"targets", std::move(targets)}});
  };
  web("alpha", "http", true, array{target(local, service.port())});
  web("bravo", "https", true, array{target(local, service.port())});
  web("charlie", "http", false, array{target(local, service.port())});
  // A second edge without an agent: its mappings wait, until the test reports for it.
  Reply second = ts.call("POST", "/api/edges",
                         boost::json::serialize(object{{"name", "quiet"},
                                                       {"tunnelAddr", "quiet.example.com:51820"},
                                                       {"orgIds", array{org.c_str()}}}),
                         admin);
  ASSERT_EQ(second.status, 200);
  std::string quiet(second.json().at("id").as_string());
  std::string quietLocal = localSiteOf(quiet);
  // Two targets for each mapping, so that one failing (degraded) can be told from both failing
  // (down). No agent runs for this edge, so target ports 1 and 2 need no listener.
  auto onQuiet = [&](const std::string& name, int port) {
    return mapping(object{{"name", name},
                          {"proto", "tcp"},
                          {"edgeId", quiet},
                          {"port", port},
                          {"enabled", true},
                          {"targets", array{target(quietLocal, 1), target(quietLocal, 2)}}});
  };
  // The id is dropped on purpose: delta is left out of the report below, and a mapping nobody has
  // reported on must read "Waiting".
  onQuiet("delta", 7001);
  std::string down = onQuiet("echo1", 7002);
  std::string degraded = onQuiet("foxtrot", 7003);
  object unhealthy{{"healthy", false}, {"detail", "connection refused"}};
  object healthy{{"healthy", true}};
  // The status is keyed by mapping id. Both errors are empty, so the words have to come from the
  // targets: two unhealthy ones give "Down" for echo1, one healthy and one unhealthy give
  // "Degraded" for foxtrot.
  object report{
      {"ips", array{"127.0.0.2"}},
      {"publicKey", "quiet key"},
      {"status", object{{down, object{{"error", ""}, {"targets", array{unhealthy, unhealthy}}}},
                        {degraded, object{{"error", ""}, {"targets", array{healthy, unhealthy}}}}}},
      {"stats", object{}},
      {"containers", array{}},
      {"mailChecks", object{}}};
  // The body does not say which edge it is about; the bearer token, taken from the reply that
  // created the second edge, does.
  Reply posted = ts.call("POST", "/edge/report", boost::json::serialize(report),
                         bearerOf(std::string(second.json().at("token").as_string())));
  ASSERT_EQ(posted.status, 200) << posted.body;
  // Pairs of mapping name and expected word. They cross to the script as JSON, since an
  // environment variable holds just a string.
  array words{array{"alpha", "Listening"}, array{"bravo", "Error"}, array{"charlie", "Paused"},
              array{"delta", "Waiting"},   array{"echo1", "Down"},  array{"foxtrot", "Degraded"}};
  browse("status-words", {{"LF_WORDS", boost::json::serialize(words)}});
}

TEST_F(Dashboard, RefreshShowsChangesMadeElsewhere) {
  withAdmin();
  addEdgeSiteAndDomain(ts, org);
  for (auto [name, port] : {std::pair{"db", 5432}, std::pair{"cache", 6379}}) {
    mapping(object{{"name", name},
                   {"proto", "tcp"},
                   {"edgeId", "e1"},
                   {"port", port},
                   {"enabled", true},
                   {"targets", array{target("s1", port)}}});
  }
  // No tick is set, so this side does nothing while the case runs; the changes the page has to
  // pick up are made by the script.
  browse("refresh-shows-changes");
}

// Ports made out of order, so that the order the pages show is the page's own; one website,
// too short a list for pages.
TEST_F(Dashboard, LongListsComeAPageAtATimeWithEveryRowReachable) {
  withAdmin();
  addEdgeSiteAndDomain(ts, org);
  mapping(object{{"name", "wiki"},
                 {"proto", "https"},
                 {"edgeId", "e1"},
                 {"port", 443},
                 {"hostname", "wiki.example.com"},
                 {"enabled", true},
                 {"targets", array{target("s1", 8080)}}});
  constexpr int kPorts = 205;
  array names;
  for (int i = 0; i < kPorts; i++) {
    std::string digits = std::to_string(i);
    // Zero-padded to three digits, so that sorting by text and by number agree: 7 gives "port
    // 007". The padding works up to 999; with a fourth digit the unsigned subtraction would wrap
    // to a huge length.
    names.emplace_back("port " + std::string(3 - digits.size(), '0') + digits);
  }
  for (int i = 0; i < kPorts; i++) {
    // The ranks run 0, 7, 14 and so on to 203 at i = 29, then wrap to 5 at i = 30 (210 - 205).
    int rank = (i * 7) % kPorts;  // 7 and 205 share no factor: every rank once
    mapping(object{{"name", names[rank]},
                   {"proto", "tcp"},
                   {"edgeId", "e1"},
                   {"port", 20000 + rank},
                   {"enabled", true},
                   {"tags", array{rank % 2 == 1 ? "odd" : "even"}},
                   {"targets", array{target("s1", 8080)}}});
  }
  // LF_NAMES lists the ports in ascending order, not in the order they were made, and leaves out
  // the website.
  browse("resources-paging", {{"LF_NAMES", boost::json::serialize(names)}});
}

TEST_F(Dashboard, TwoFactorEnrolmentByTheCodeOfTheQRCode) {
  withAdmin();
  browse("two-factor");
  state st = stateOf(ts);
  ASSERT_EQ(st.Users.size(), 1u);
  EXPECT_TRUE(st.Users[0].TOTPEnabled);
  ASSERT_EQ(st.Users[0].BackupCodes.size(), 8u);
  // The state keeps hashes of the backup codes, so the code the script wrote out is hashed before
  // comparing. The file is read as it is: even a trailing newline would break the match.
  EXPECT_EQ(st.Users[0].BackupCodes[0], sha256Hex(output()));
}

TEST_F(Dashboard, ASecondStepTicketInTheAddressAsksOnlyForTheCode) {
  withAdmin();
  const std::string secret = "JBFHX9CSUMMI2IFV";
  // Two-factor sign-in is switched on directly in the state, which skips enrolment and gives test
  // and script the same known secret to make codes from.
  changeState(ts, [&](state& st) {
    st.Users.at(0).TOTPSecret = secret;
    st.Users.at(0).TOTPEnabled = true;
  });
  // With two-factor on, the right password does not finish the sign-in: the reply is still 200 but
  // carries a ticket for the second step.
  Reply first = ts.call("POST", "/api/login",
                        loginBody(std::string(kAdminEmail), std::string(kAdminPassword)));
  ASSERT_EQ(first.status, 200) << first.body;
  std::string ticket(first.json().at("ticket").as_string());
  browse("ticket-in-address", {{"LF_TICKET", ticket}, {"LF_SECRET", secret}});
}

TEST_F(Dashboard, AddingASiteShowsTheAgentsCommandLine) {
  withAdmin();
  browse("site-command");
  std::string token;
  for (const model::Site& s : stateOf(ts).Sites) {
    if (s.Name == "Office") {
      token = s.Token;
    }
  }
  // If no site is named "Office", the token is still empty and the test stops at this line, before
  // the command line is compared.
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(output(), "pellix -lanterfell " + ts.url("") + " -token " + token + " -docker");
}

TEST_F(Dashboard, AnAddedEdgeShowsItsAgentsCommandLineAndAuditEntry) {
  withAdmin();
  browse("edge-command");
  state st = stateOf(ts);
  ASSERT_EQ(st.Edges.size(), 1u);
  const model::Edge& e = st.Edges[0];
  EXPECT_EQ(e.Name, "Frankfurt");
  EXPECT_EQ(e.OrgIDs, std::vector<std::string>{org});
  // An empty token has to fail by itself: with it, a command line shown without a token would
  // still equal the one built below.
  ASSERT_FALSE(e.Token.empty());
  EXPECT_EQ(output(), "strovane -lanterfell " + ts.url("") + " -token " + e.Token +
                          " -tunnel :51821 -docker");
}

TEST_F(Dashboard, AnAPIKeyIsShownOnceThenListedWithoutIt) {
  withAdmin();
  browse("api-key");
  // The script wrote out the key the page showed. Using it as a bearer token, without the
  // administrator's cookie, proves that it was shown whole and works.
  Reply asKey = ts.call("GET", "/api/orgs/" + org + "/state", "", bearerOf(output()));
  EXPECT_EQ(asKey.status, 200) << "the key shown does not sign in: " << asKey.body;
}

TEST_F(Dashboard, AnInvitationIsAcceptedInASecondBrowser) {
  withAdmin();
  browse("invite");
  state st = stateOf(ts);
  std::string userID;
  for (const auto& u : st.Users) {
    if (u.Email == "new@example.com") {
      userID = u.ID;
      EXPECT_EQ(u.Name, "Grace");
    }
  }
  ASSERT_FALSE(userID.empty());
  // Accepting must use the invitation up, and the role it carried must end in the new membership,
  // which the check below looks for by user, organization and role together.
  EXPECT_TRUE(st.Invites.empty());
  std::string admins = roleNamed(ts, org, "Admin");
  EXPECT_TRUE(std::ranges::any_of(st.Members, [&](const auto& m) {
    return m.UserID == userID && m.OrgID == org && m.RoleID == admins;
  })) << "the role chosen in place was not stored";
}

TEST_F(Dashboard, DeletingAnOrganizationAndAllowingLocalAccessAskFirst) {
  withAdmin();
  browse("organizations");
  state st = stateOf(ts);
  // The test itself makes no organization beyond the administrator's first one, so Gamma is the
  // page's work, and whatever else the script created must be gone again.
  ASSERT_EQ(st.Orgs.size(), 2u);
  EXPECT_EQ(st.Orgs[1].Name, "Gamma");
  EXPECT_TRUE(st.Orgs[1].AllowLocal);
}

TEST_F(Dashboard, UsersPageChangesAndDeletesOtherAccounts) {
  withAdmin();
  insertUser(ts, "bob@example.com", "bob password");
  insertUser(ts, "carol@example.com", "carol password");
  browse("users");
  state st = stateOf(ts);
  // There were three accounts before the case: the administrator, bob and carol. Carol is the one
  // deleted.
  ASSERT_EQ(st.Users.size(), 2u);
  EXPECT_EQ(st.Users[1].Email, "bob@example.com");
  EXPECT_TRUE(st.Users[1].ServerAdmin);
  // The test never sets this password, so a successful sign-in shows that the page's change took
  // effect.
  EXPECT_EQ(
      ts.call("POST", "/api/login", loginBody("bob@example.com", "bob's new password")).status,
      200);
}

TEST_F(Dashboard, LogsPageLoadsOlderEntriesToTheEnd) {
  withAdmin();
  Reply made = addEdge();
  // The check in addEdge records a failure but lets the test go on; this one stops it before the
  // id is read from an error reply.
  ASSERT_EQ(made.status, 200);
  std::string edge(made.json().at("id").as_string());
  std::string id = mapping(object{{"name", "db"},
                                  {"proto", "tcp"},
                                  {"edgeId", edge},
                                  {"port", 5432},
                                  {"enabled", true},
                                  {"targets", array{target(localSiteOf(edge), 5432)}}});
  const std::string hostile = "/<img src=x onerror=\"window.hit=1\">";
  array entries;
  // Entry 0, first in the batch, is the odd one out, with its own host, a "denied" result and
  // markup as its path. The other 399 are alike.
  for (int i = 0; i < 400; i++) {
    entries.push_back(object{{"mapping", id},
                             {"remote", "192.0.2.7:4000"},
                             {"host", i == 0 ? "bad.example.com" : "db.example.com"},
                             {"path", i == 0 ? hostile : "/"},
                             {"status", 200},
                             {"result", i == 0 ? "denied" : "allowed"}});
  }
  Reply posted = ts.call("POST", "/edge/logs", boost::json::serialize(entries),
                         bearerOf(std::string(made.json().at("token").as_string())));
  ASSERT_EQ(posted.status, 200) << posted.body;
  browse("logs-paging", {{"LF_HOSTILE", hostile}});
}

TEST_F(Dashboard, IdentityProviderKeepsItsSecretOnAnEmptySave) {
  withAdmin();
  browse("sso", {{"LF_SECRET", "provider secret"}});
  EXPECT_EQ(output(), ts.url("") + "/auth/oidc/callback");
  state st = stateOf(ts);
  ASSERT_EQ(st.IdPs.size(), 1u);
  EXPECT_EQ(st.IdPs[0].Name, "Corp ID");
  // The secret typed first must still be there after the later save with an empty field.
  EXPECT_EQ(st.IdPs[0].ClientSecret, "provider secret");
}

TEST_F(Dashboard, MarkupInNamesIsTextAndRefusalsLeaveThePage) {
  withAdmin();
  addEdgeSiteAndDomain(ts, org);
  // Tries two ways out of plain text, an image's error handler and a script element after closing
  // quotes. They set window.hit to different values, which tells which one ran.
  const std::string hostile =
      "<img src=x onerror=\"window.hit=1\">\"'<script>window.hit=2</script>";
  std::string id = mapping(object{{"name", "db"},
                                  {"proto", "tcp"},
                                  {"edgeId", "e1"},
                                  {"port", 5432},
                                  {"enabled", true},
                                  {"targets", array{target("s1", 5432)}}});
  // The names are changed in the state directly, after the mapping was created with a plain one,
  // so the page meets them whatever the API accepts as a name.
  changeState(ts, [&](state& st) {
    for (model::Mapping& m : st.Mappings) {
      m.Name = hostile;
    }
    for (model::Site& s : st.Sites) {
      s.Name = hostile;
    }
  });
  browse("bad-input", {{"LF_HOSTILE", hostile}});
  // Just the domain from addEdgeSiteAndDomain may remain; a refused entry must not have been
  // stored.
  EXPECT_EQ(stateOf(ts).Domains.size(), 1u);
}

TEST_F(Dashboard, ShareDialogMakesALinkThatLetsAFreshBrowserIn) {
  withAdmin();
  EchoService service{"target"};
  uint16_t port = freePort();
  ASSERT_NE(port, 0);
  std::unique_ptr<standins::EdgeAgent> agent;
  // The agent is told to listen on the mapping's own port, so the address in the share link is one
  // a browser can really connect to.
  std::string edge =
      edgeWithAgent(agent, [](const model::Mapping& m) { return static_cast<uint16_t>(m.Port); });
  addDomain(edge, "127.0.0.1");
  std::string id = mapping(object{{"name", "Team wiki"},
                                  {"proto", "http"},
                                  {"edgeId", edge},
                                  {"port", port},
                                  {"hostname", std::string(kShareHost)},
                                  {"enabled", true},
                                  {"auth", object{{"password", true}}},
                                  {"newPassword", "wiki secret"},
                                  {"targets", array{target(localSiteOf(edge), service.port())}}});
  // Waits until the agent has opened the mapping's port; a link followed earlier would find
  // nothing listening.
  ASSERT_TRUE(waitUntil([&] { return agent->ports().contains(id); }, 10s));
  browse("share");
  ASSERT_EQ(stateOf(ts).Shares.size(), 1u);
  // The fresh browser's visit must count as exactly one use.
  EXPECT_EQ(stateOf(ts).Shares[0].Uses, 1);
}

}  // namespace
}  // namespace lf::test

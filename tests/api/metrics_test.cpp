// The metrics endpoint over the real server: off without a token, the token checks, and the
// whole document for a small network with every family, the samples' order, escaped label
// values, the number forms and an id on every sample of a named record.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "api/fixtures.hpp"
#include "server/alerts/alerts.hpp"
#include "server/mail/deliverability.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "s3cret-metrics-token";
constexpr auto kDebounce = std::chrono::seconds(30);

Options withToken() {
  Options o = TestServer::testOptions();
  o.MetricsToken = std::string(kToken);
  // Only the evaluations a test runs count, and a problem fires after the first of them.
  o.AlertInterval = std::chrono::hours(1);
  o.AlertDebounce = kDebounce;
  return o;
}

Reply scrape(TestServer& ts, const Headers& headers = bearerOf(std::string(kToken))) {
  return ts.call("GET", "/metrics", "", headers);
}

TEST(Metrics, WithoutATokenTheEndpointIsAnUnknownPath) {
  TestServer ts;
  for (const Headers& h : {Headers{}, bearerOf(""), bearerOf("anything")}) {
    Reply r = scrape(ts, h);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(Metrics, OnlyTheExactTokenIsLetIn) {
  TestServer ts(withToken());
  const std::string token(kToken);
  struct Case {
    std::optional<std::string> authorization;  // none: no header
    bool in;
  };
  const Case cases[] = {
      {"Bearer " + token, true},
      {token, true},
      {std::nullopt, false},
      {"", false},
      {"Bearer ", false},
      {"Bearer " + token.substr(0, token.size() - 1), false},
      {"Bearer " + token + "x", false},
      {"Bearer " + token + token, false},
      {"bearer " + token, false},
      {"Bearer  " + token, false},
      {"Basic " + token, false},
      {"Bearer s3cret metrics token", false},
      {"Bearer " + std::string(4096, 'a'), false},
  };
  for (const Case& c : cases) {
    Headers h;
    if (c.authorization) {
      h.emplace_back("Authorization", *c.authorization);
    }
    Reply r = scrape(ts, h);
    const std::string what = c.authorization.value_or("(none)").substr(0, 40);
    if (c.in) {
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8") << what;
      continue;
    }
    EXPECT_EQ(r.status, 401) << what;
    EXPECT_EQ(r.header("www-authenticate"), "Bearer realm=\"metrics\"") << what;
    EXPECT_EQ(r.body, "unauthorized\n") << what;
  }
}

// The sending check edge one reports for relay r1: reverse DNS and port 25 in order, the HELO
// name not, and a domain checked.
model::MailCheck relayCheck() {
  model::MailCheck check;
  check.PTRMatchesHelo = true;
  check.Port25 = "open";
  check.Domains["example.com"] = model::DomainCheck{};
  return check;
}

void report(TestServer& ts, const std::string& path, const std::string& token,
            const std::string& body) {
  Reply r = ts.call("POST", path, body, bearerOf(token));
  ASSERT_EQ(r.status, 200) << path << ": " << r.body;
}

// Edge one's report: three health entries for m1's two targets (the third belongs to none), m2
// known without an error, m3 as given, and relay r1's check.
void reportEdgeOne(TwoOrgs& o, std::optional<std::string> m3Error) {
  model::EdgeReport r;
  r.Status["m1"] = model::MappingStatus{"", "", {{true, ""}, {false, "refused"}, {true, ""}}};
  r.Status["m2"] = model::MappingStatus{};
  if (m3Error) {
    r.Status["m3"] = model::MappingStatus{*m3Error, "", {}};
  }
  r.MailChecks["r1"] = relayCheck();
  report(o.ts, "/edge/report", "edge-one-token", json::encode(r));
}

// A network with a record of every kind, names that need escaping and two mappings and two
// relays of one name; its agents have reported and the alerts were evaluated twice, a debounce
// apart: what was wrong at the first evaluation fires (edge e3 silent, a target of m1 failing,
// relay r1's HELO name, relay r3 unable to run) and m3's listen error reported in between waits.
void buildNetwork(TwoOrgs& o) {
  Time now = Time::now();
  changeState(o.ts, [&](state& st) {
    auto edge = [](std::string id, std::string name, Time seen) {
      model::Edge e;
      e.ID = std::move(id);
      e.Name = std::move(name);
      e.LastSeen = seen;
      return e;
    };
    st.Edges = {edge("e1", "edge \"one\"", now.add(-5s)), edge("e2", "edge\ntwo", {}),
                edge("e3", R"(back\slash)", now.add(-120s))};
    st.Edges[0].Token = "edge-one-token";
    auto site = [](std::string id, std::string org, std::string name, Time seen, bool local) {
      model::Site s;
      s.ID = std::move(id);
      s.OrgID = std::move(org);
      s.Name = std::move(name);
      s.LastSeen = seen;
      s.Local = local;
      s.EdgeID = local ? "e1" : "";
      return s;
    };
    st.Sites = {site("l1", "", "edge one (this machine)", now, true),
                site("s1", o.org, "office", now.add(-1s), false),
                site("s2", "gone", "orphan", {}, false)};
    st.Sites[1].Token = "office-token";
    auto mapping = [&](std::string id, bool enabled, std::vector<model::Target> targets) {
      model::Mapping m;
      m.ID = std::move(id);
      m.OrgID = o.org;
      m.Name = "web";
      m.Proto = "http";
      m.EdgeID = "e1";
      m.Enabled = enabled;
      m.Targets = std::move(targets);
      return m;
    };
    st.Mappings = {
        mapping("m1", true, {{"s1", "10.0.0.1", 80}, {"s1", "10.0.0.2", 8080}}),
        mapping("m2", false, {{"s1", "10.0.0.3", 80}}),
        mapping("m3", true, {{"s1", "10.0.0.4", 80}}),
    };
    st.Totals["m1"] = Total{5, 1500000, 123456};
    auto relay = [&](std::string id, bool enabled) {
      model::MailEgress r;
      r.ID = std::move(id);
      r.OrgID = o.other;
      r.Name = "relay";
      r.SiteID = "s1";
      r.EdgeID = "e1";
      r.Enabled = enabled;
      return r;
    };
    st.MailEgress = {relay("r1", true), relay("r2", false), relay("r3", true)};
  });
  reportEdgeOne(o, std::nullopt);
  report(o.ts, "/site/report", "office-token", R"({"mailEgress":{"r3":"bind: address in use"}})");
  Time first = Time::now();
  evaluateAlertsAt(o.ts.server(), first);
  reportEdgeOne(o, "listen tcp :80: bind: address already in use");
  evaluateAlertsAt(o.ts.server(), first.add(kDebounce));
}

// The document without the lines of the findings family, and those lines apart.
std::pair<std::string, std::vector<std::string>> splitFindings(const std::string& doc) {
  std::istringstream in(doc);
  std::string rest;
  std::vector<std::string> findings;
  for (std::string line; std::getline(in, line);) {
    if (line.find("lanterfell_mail_finding_ok") == std::string::npos) {
      rest += line + "\n";
    } else if (!line.starts_with("#")) {
      findings.push_back(line);
    }
  }
  return {rest, findings};
}

TEST(Metrics, TheDocumentShowsTheNetworkInItsOrder) {
  TwoOrgs o{TestServer(withToken())};
  buildNetwork(o);
  Reply r = scrape(o.ts);
  ASSERT_EQ(r.status, 200);
  auto [doc, findings] = splitFindings(r.body);
  EXPECT_EQ(doc, R"(# HELP lanterfell_edge_up 1 if the edge contacted Lanterfell recently
# TYPE lanterfell_edge_up gauge
lanterfell_edge_up{edge="edge \"one\"",id="e1"} 1
lanterfell_edge_up{edge="edge\ntwo",id="e2"} 0
lanterfell_edge_up{edge="back\\slash",id="e3"} 0
# HELP lanterfell_site_up 1 if the site agent contacted Lanterfell recently
# TYPE lanterfell_site_up gauge
lanterfell_site_up{site="office",org="Default",id="s1"} 1
lanterfell_site_up{site="orphan",org="",id="s2"} 0
# HELP lanterfell_port_listening 1 if the edge reports the port is open
# TYPE lanterfell_port_listening gauge
lanterfell_port_listening{port="web",org="Default",id="m1"} 1
# HELP lanterfell_target_healthy 1 if the target passes its health check
# TYPE lanterfell_target_healthy gauge
lanterfell_target_healthy{port="web",org="Default",target="10.0.0.1:80",id="m1"} 1
lanterfell_target_healthy{port="web",org="Default",target="10.0.0.2:8080",id="m1"} 0
# HELP lanterfell_port_connections_total Connections or requests served
# TYPE lanterfell_port_connections_total counter
lanterfell_port_connections_total{port="web",org="Default",id="m1"} 5
# HELP lanterfell_port_bytes_in_total Bytes from clients to targets
# TYPE lanterfell_port_bytes_in_total counter
lanterfell_port_bytes_in_total{port="web",org="Default",id="m1"} 1.5e+06
# HELP lanterfell_port_bytes_out_total Bytes from targets to clients
# TYPE lanterfell_port_bytes_out_total counter
lanterfell_port_bytes_out_total{port="web",org="Default",id="m1"} 123456
lanterfell_port_listening{port="web",org="Default",id="m2"} 0
lanterfell_port_listening{port="web",org="Default",id="m3"} 0
# HELP lanterfell_mail_relay_listening 1 if the mail relay is running
# TYPE lanterfell_mail_relay_listening gauge
lanterfell_mail_relay_listening{relay="relay",org="Other",id="r1"} 1
# HELP lanterfell_mail_check_ok 1 if the deliverability check passes
# TYPE lanterfell_mail_check_ok gauge
lanterfell_mail_check_ok{relay="relay",org="Other",check="reverse_dns",id="r1"} 1
lanterfell_mail_check_ok{relay="relay",org="Other",check="helo_resolves",id="r1"} 0
lanterfell_mail_check_ok{relay="relay",org="Other",check="port25",id="r1"} 1
lanterfell_mail_relay_listening{relay="relay",org="Other",id="r2"} 0
lanterfell_mail_relay_listening{relay="relay",org="Other",id="r3"} 0
# HELP lanterfell_alerts_firing Alerts currently firing
# TYPE lanterfell_alerts_firing gauge
lanterfell_alerts_firing{org=""} 1
lanterfell_alerts_firing{org="Default"} 1
lanterfell_alerts_firing{org="Other"} 2
# HELP lanterfell_users Accounts
# TYPE lanterfell_users gauge
lanterfell_users 1
# HELP lanterfell_orgs Organizations
# TYPE lanterfell_orgs gauge
lanterfell_orgs 2
)");
  // The relay's findings that name a domain, or are the blocklist or delivery lines, in their
  // order, between its checks and the next relay.
  state st = stateOf(o.ts);
  std::vector<std::string> want;
  for (const Finding& f : deliverabilityFindings(st.MailEgress[0], st.DKIM, relayCheck())) {
    if (!f.Domain.empty() || f.ID == "blocklist" || f.ID == "outcomes") {
      want.push_back("lanterfell_mail_finding_ok{relay=\"relay\",org=\"Other\",check=\"" + f.Label +
                     "\",domain=\"" + f.Domain + "\",id=\"r1\"} " +
                     (f.Status == "pass" ? "1" : "0"));
    }
  }
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(findings, want);
  size_t checks = r.body.find("check=\"port25\"");
  size_t first = r.body.find("lanterfell_mail_finding_ok{");
  EXPECT_LT(checks, first);
  EXPECT_LT(first, r.body.find("id=\"r2\""));
}

TEST(Metrics, WithoutFiringAlertsTheirFamilyIsLeftOut) {
  TestServer ts(withToken());
  adminCookie(ts);
  Reply r = scrape(ts);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"(# HELP lanterfell_users Accounts
# TYPE lanterfell_users gauge
lanterfell_users 1
# HELP lanterfell_orgs Organizations
# TYPE lanterfell_orgs gauge
lanterfell_orgs 1
)");
}

}  // namespace
}  // namespace lf::test

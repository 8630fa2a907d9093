// The Mail egress page in a real browser: a relay made in its form and followed from "Waiting"
// to "Listening" by the stand-in site's report, with the stand-in edge's deliverability check
// in its dialog; DKIM keys with their records and DNS state; DMARC report files uploaded at
// once, a refused one among them. After a case, the test checks what the page stored.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "browser/dashboard_fixture.hpp"
#include "server/store/event_store.hpp"
#include "standins/site_agent.hpp"
#include "unit/dmarc_files.hpp"

namespace lf::test {
namespace {

using boost::json::object;

const std::string kMarkup = "<img src=x onerror=\"window.hit=1\">";
const std::string kBusy = "listen tcp 127.0.0.1:2600: address already in use " + kMarkup;

std::string recipientDomain(int i) {
  return (i < 10 ? "d0" : "d") + std::to_string(i) + ".example";
}

// What the edge finds for every relay: reverse DNS pointing elsewhere, a day of deliveries with
// 16 recipient domains deferring mail and 6 recent failures (the newest with markup in it), and
// each DKIM key's record published.
model::MailCheck sendingCheck(const model::MailPolicy& relay) {
  model::MailCheck c;
  c.CheckedAt = Time::now();
  c.PTR = {"vps-17.hoster.example"};
  c.HeloResolves = true;
  c.Port25 = "open";
  c.Listable = 5;
  for (const model::DKIMSigner& key : relay.DKIM) {
    c.DKIM[key.KeyID] = "published";
  }
  model::MailOutcomes o;
  o.Since = Time::fromUnix(Time::now().unixSeconds() - 86400);
  o.Delivered = 40;
  o.Deferred = 8;
  o.Failed = 4;
  o.ByDomain["fine.example"] = model::OutcomeCount{.Delivered = 30};
  for (int i = 1; i <= 16; i++) {
    o.ByDomain[recipientDomain(i)] = model::OutcomeCount{.Delivered = 1, .Deferred = i};
  }
  for (int i = 1; i <= 6; i++) {
    std::string text = format("problem %d", i);
    o.Recent.push_back(model::OutcomeFailure{.Time = Time::now(),
                                             .Domain = recipientDomain(i),
                                             .Code = 450,
                                             .Text = i == 1 ? text + " " + kMarkup : text});
  }
  c.Outcomes = o;
  return c;
}

struct DashboardMail : Dashboard {
  std::unique_ptr<standins::EdgeAgent> edgeAgent;
  std::string edge;
  std::string office;

  // The stand-in edge checking every relay as sendingCheck says, and a site "Office" for relays.
  void withEdgeAndSite() {
    withAdmin();
    mailCheck = sendingCheck;
    edge = edgeWithAgent(edgeAgent);
    office = createSite(ts, admin, org, "Office");
    ASSERT_FALSE(office.empty());
  }

  // A relay stored through the API, listening on the site's machine only.
  void addRelay(const std::string& name, const std::string& listen) {
    Reply r = ts.call("POST", "/api/orgs/" + org + "/mail-egress",
                      boost::json::serialize(object{{"name", name},
                                                    {"siteId", office},
                                                    {"edgeId", edge},
                                                    {"listen", listen},
                                                    {"sourceIp", "192.0.2.20"},
                                                    {"heloName", "old.example.com"},
                                                    {"ratePerMinute", 10},
                                                    {"enabled", true}}),
                      admin);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string writeFile(const std::string& name, const std::string& bytes) {
    std::string path = work.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

// Whether the edge's check of the relay with this name is in the organization state.
bool checked(TestServer& ts, const Headers& admin, const std::string& org,
             const std::string& name) {
  Reply st = ts.call("GET", "/api/orgs/" + org + "/state", "", admin);
  auto relays = boost::json::parse(st.body).at("mailEgress").as_array();
  return std::ranges::any_of(relays, [&](const auto& r) {
    return r.at("name").as_string() == name && r.as_object().contains("check");
  });
}

TEST_F(DashboardMail, ARelayMadeInTheFormIsFollowedToListeningWithItsFindings) {
  withEdgeAndSite();
  addRelay("Old relay", "127.0.0.1:2600");
  standins::SiteAgentOptions site;
  site.agent.server = ts.url("");
  site.agent.token = findIn(stateOf(ts).Sites, office)->Token;
  site.agent.reportEvery = 500ms;
  site.relayError = [](const model::MailSpec& relay) {
    return relay.Listen == "127.0.0.1:2600" ? kBusy : std::string();
  };
  standins::SiteAgent siteAgent(site);
  // The site reports only once the page showed the new relay waiting and the edge's check is in.
  const std::string signal = work.file("waiting");
  bool started = false;
  tick = [&] {
    if (!started && std::filesystem::exists(signal) && checked(ts, admin, org, "Outbound")) {
      siteAgent.start();
      started = true;
    }
  };
  browse("mail-relay", {{"LF_SIGNAL", signal},
                        {"LF_SECRET", "relay secret"},
                        {"LF_MARKUP", kMarkup},
                        {"LF_BUSY", kBusy}});
  state st = stateOf(ts);
  ASSERT_EQ(st.MailEgress.size(), 1u);
  const model::MailEgress& r = st.MailEgress[0];
  EXPECT_EQ(r.Name, "Outbound mail");
  EXPECT_EQ(r.SiteID, office);
  EXPECT_EQ(r.EdgeID, edge);
  EXPECT_EQ(r.Listen, "127.0.0.1:2525");
  EXPECT_EQ(r.RatePerMinute, 60);
  EXPECT_EQ(r.SourceIP, "192.0.2.10");
  EXPECT_EQ(r.HeloName, "mail.example.com");
  EXPECT_EQ(r.Username, "relay");
  EXPECT_EQ(r.Password, "relay secret");
  EXPECT_FALSE(r.Enabled);
}

TEST_F(DashboardMail, ADKIMKeyIsCreatedWithItsRecordAndDNSState) {
  withEdgeAndSite();
  addRelay("Relay", "127.0.0.1:2525");
  Reply old = ts.call(
      "POST", "/api/orgs/" + org + "/dkim",
      boost::json::serialize(object{{"domain", "old.example"}, {"selector", "old"}}), admin);
  ASSERT_EQ(old.status, 200) << old.body;
  browse("dkim");
  state st = stateOf(ts);
  ASSERT_EQ(st.DKIM.size(), 1u);
  EXPECT_EQ(st.DKIM[0].Domain, "example.com");
  EXPECT_EQ(st.DKIM[0].Selector, "mail2027");
  EXPECT_EQ(output(), "mail2027._domainkey.example.com\nv=DKIM1; k=rsa; p=" + st.DKIM[0].PublicKey);
}

TEST_F(DashboardMail, ReportFilesUploadedAtOnceAreSummedUpWithTheRefusedOnesReason) {
  withAdmin();
  changeState(ts, [&](state& st) {
    model::DKIMKey k;
    k.ID = "k1";
    k.OrgID = org;
    k.Domain = "example.com";
    st.DKIM.push_back(k);
  });
  int64_t now = Time::now().unixSeconds();
  ReportSpec busy{.id = "r-1", .begin = now - 2 * 86400, .end = now - 86400, .rows = {}};
  for (int i = 1; i <= 13; i++) {
    busy.rows.push_back({.ip = format("192.0.2.%d", i),
                         .count = i,
                         .dkim = i % 2 ? "fail" : "pass",
                         .spf = i % 2 ? "fail" : "pass"});
  }
  // The reporter's name arrives escaped in the XML and is markup once parsed.
  ReportSpec marked{.org = "&lt;img src=x onerror=&quot;window.hit=1&quot;&gt;",
                    .id = "r-2",
                    .begin = now - 2 * 86400,
                    .end = now - 86400};
  boost::json::array files{
      writeFile("busy.xml", reportXML(busy)),
      writeFile("marked.xml.gz", gzipped(reportXML(marked))),
      writeFile("notes.txt", "these are my notes\nnot a report\n"),
      writeFile("bomb.xml.gz", gzipped(std::string(size_t{33} << 20, ' '))),
      writeFile("huge.xml", std::string((size_t{8} << 20) + 1, ' ')),
  };
  object refused{{"notes.txt", "Not a DMARC report: unrecognised format"},
                 {"bomb.xml.gz", "Report is too large"},
                 {"huge.xml", "That file is too large to be a DMARC report"}};
  browse("dmarc", {{"LF_FILES", boost::json::serialize(files)},
                   {"LF_REFUSED", boost::json::serialize(refused)},
                   {"LF_MARKUP", kMarkup}});
  EXPECT_TRUE(ts.server().events().dmarcReports(org, Time()).empty());
  EXPECT_EQ(auditRows(ts, "dmarc.upload").size(), 2u);
}

}  // namespace
}  // namespace lf::test

// The Alerts and Server alerts pages in a real browser: channels tested against stand-in
// receivers, a stored key that is never shown and survives an empty save, the alert timing,
// and open alerts and history made by the real evaluation, whose texts stay text.

#include <gtest/gtest.h>

#include "browser/dashboard_fixture.hpp"
#include "server/alerts/alerts.hpp"
#include "standins/http_standin.hpp"
#include "standins/vintrel_standin.hpp"

namespace lf::test {
namespace {

using boost::json::array;
using boost::json::object;
using standins::CannedAnswer;
using standins::HttpStandin;
using standins::VintrelStandin;

TEST_F(Dashboard, AWebhookTestShowsItsConfirmationOrTheReceiversError) {
  withAdmin();
  HttpStandin hook;
  HttpStandin broken(CannedAnswer{.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: "
                                         "0\r\nConnection: close\r\n\r\n"});
  browse("alert-webhook", {{"LF_HOOK", hook.url("/ok")}, {"LF_BROKEN_HOOK", broken.url("/")}});

  state st = stateOf(ts);
  ASSERT_EQ(st.Channels.size(), 2u);
  const AlertChannel& ok = st.Channels[0];
  EXPECT_EQ(ok.OrgID, org);
  EXPECT_EQ(ok.Name, "ops hook");
  EXPECT_EQ(ok.Target, hook.url("/ok"));
  EXPECT_EQ(ok.Format, "ntfy");
  EXPECT_TRUE(ok.AllowPrivate);
  EXPECT_TRUE(ok.Enabled);
  EXPECT_EQ(st.Channels[1].Format, "json");

  // The format chosen in the page is the one sent: ntfy carries the subject in a header.
  std::vector<std::string> sent = hook.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("POST /ok ")) << sent[0];
  EXPECT_NE(sent[0].find("Title: [Lanterfell] Test alert\r\n"), std::string::npos) << sent[0];
  EXPECT_EQ(broken.requests().size(), 1u);
}

TEST_F(Dashboard, AChannelsStoredKeyIsNeverShownAndAnEmptySaveKeepsIt) {
  withAdmin();
  VintrelStandin vintrel;
  const std::string key(VintrelStandin::kPlainKey);
  browse("alert-key", {{"LF_VINTREL", vintrel.url("")}, {"LF_SECRET", key}});

  state st = stateOf(ts);
  ASSERT_EQ(st.Channels.size(), 1u);
  const AlertChannel& c = st.Channels[0];
  EXPECT_EQ(c.OrgID, "");
  EXPECT_EQ(c.Name, "pager");
  EXPECT_EQ(c.Target, vintrel.url(""));
  EXPECT_EQ(c.Token, key);
  Reply overview = ts.call("GET", "/api/admin/alerts", "", admin);
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body.find(key), std::string::npos) << overview.body;
  // The monitoring server refuses any other key, so a test that passes went out with it.
  Reply tested = ts.call("POST", "/api/admin/alerts/channels/" + c.ID + "/test", "", admin);
  EXPECT_EQ(tested.status, 200) << tested.body;
}

TEST_F(Dashboard, AlertTimingAndTrafficThresholdsAreSavedOrRefusedWithTheReason) {
  withAdmin();
  browse("alert-timing");
  const Org o = stateOf(ts).Orgs.at(0);
  EXPECT_EQ(o.AlertDebounceMin, 5);
  EXPECT_EQ(o.AlertRepeatHours, 4);
  EXPECT_EQ(o.TrafficSpikeFactor, 0);
  EXPECT_EQ(o.TrafficDailyMB, 0);
}

// Two offline edges of the organization, one long enough to have fired, the other still
// waiting out the debounce; each is a server-wide alert and one of the organization.
TEST_F(Dashboard, OpenAlertsAndHistoryShowTheServersTextsAsText) {
  withAdmin();
  const std::string hostile = "<img src=x onerror=\"window.hit=1\">";
  const Time now = Time::now();
  changeState(ts, [&](state& st) {
    for (auto [id, name, seen] : {std::tuple{"e1", hostile, now.add(-10min)},
                                  std::tuple{"e2", std::string("quiet"), now.add(-100s)}}) {
      model::Edge e;
      e.ID = id;
      e.Name = name;
      e.LastSeen = seen;
      st.Edges.push_back(e);
      model::Mapping m;
      m.ID = std::string("m-") + id;
      m.OrgID = org;
      m.Name = "db";
      m.Proto = "tcp";
      m.EdgeID = id;
      m.Port = 5432;
      m.Enabled = true;
      st.Mappings.push_back(m);
    }
  });
  evaluateAlertsAt(ts.server(), now.add(-3min));
  evaluateAlertsAt(ts.server(), now);
  browse("alert-activity", {{"LF_HOSTILE", hostile}});
}

}  // namespace
}  // namespace lf::test

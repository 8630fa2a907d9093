// Many large stored documents read in a row: a store holding them loads at start, and the alert
// loop reads an organization's large DMARC reports on every tick and goes on evaluating.

#include <gtest/gtest.h>

#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "server/mail/dmarc.hpp"
#include "unit/dmarc_files.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRows = 24;

// Rows as a store written before names and lists had limits may hold them.
void addLargeKeysAndMappings(state& st, const std::string& orgID) {
  for (size_t i = 0; i < kRows; ++i) {
    APIKey k;
    k.ID = "k" + std::to_string(i);
    k.OrgID = orgID;
    k.Name = std::string(70'000, 'k');
    st.APIKeys.push_back(k);

    model::Mapping m;
    m.ID = "m" + std::to_string(i);
    m.OrgID = orgID;
    m.Name = "web-" + std::to_string(i);
    m.Proto = "tcp";
    m.Port = 10'000 + static_cast<int64_t>(i);
    for (int n = 0; n < 3'000; ++n) {
      m.Auth.AllowedMails.push_back("visitor" + std::to_string(n) + "@example.com");
    }
    st.Mappings.push_back(m);
  }
}

TEST(LargeRows, AStoreOfManyLargeRecordsStartsAgain) {
  TwoOrgs f;
  changeState(f.ts, [&](state& st) { addLargeKeysAndMappings(st, f.org); });
  f.ts.restart();

  state st = stateOf(f.ts);
  ASSERT_EQ(st.APIKeys.size(), kRows);
  EXPECT_EQ(st.APIKeys.back().Name.size(), 70'000u);
  const model::Mapping* last = findIn(st.Mappings, "m" + std::to_string(kRows - 1));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Auth.AllowedMails.size(), 3'000u);
  EXPECT_EQ(f.ts.call("GET", "/api/me", "", f.admin).status, 200);
}

Options fastAlerts() {
  Options o = TestServer::testOptions();
  o.AlertInterval = 20ms;
  return o;
}

TEST(LargeRows, TheAlertLoopReadsManyLargeDMARCReportsAndGoesOn) {
  const std::string relay = "203.0.113.5";
  TwoOrgs f{TestServer(fastAlerts())};
  changeState(f.ts, [&](state& st) {
    model::DKIMKey k;
    k.ID = "k1";
    k.OrgID = f.org;
    k.Domain = "example.com";
    st.DKIM.push_back(k);
    model::MailEgress m;
    m.ID = "m1";
    m.OrgID = f.org;
    m.SourceIP = relay;
    st.MailEgress.push_back(m);
  });
  // Our relay's mail fails in every report, so the loop opens an alert only after reading them.
  for (size_t r = 0; r < kRows; ++r) {
    ReportSpec report{.id = "r" + std::to_string(r),
                      .begin = Time::now().unixSeconds() - 86'400,
                      .end = Time::now().unixSeconds() - 3'600,
                      .rows = {}};
    for (int n = 0; n < 250; ++n) {
      report.rows.push_back(RowSpec{
          .ip = n == 0 ? relay : "198.51.100." + std::to_string(n), .dkim = "fail", .spf = "fail"});
    }
    ASSERT_EQ(f.ts.call("POST", f.path("/dmarc"), reportXML(report), f.admin).status, 200) << r;
  }

  const std::string key = "dmarcrate:" + f.org + ":example.com";
  EXPECT_TRUE(waitUntil([&] { return openAlerts(f.ts).contains(key); }, 10s));
  EXPECT_EQ(f.ts.call("GET", "/api/me", "", f.admin).status, 200);
}

}  // namespace
}  // namespace lf::test

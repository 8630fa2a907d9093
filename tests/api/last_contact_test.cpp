// An agent's last contact as people see it: on every server of the store (one with SQLite, two
// replicas on PostgreSQL) and after a restart; between replicas it travels alone, without a
// configuration commit.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/backends.hpp"
#include "api/feature_view.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEdgeToken = "contact-edge-token-0123456789abcdef";
constexpr std::string_view kSiteToken = "contact-site-token-0123456789abcdef";

struct LastContact : ::testing::TestWithParam<BackendKind> {
  Backend backend{GetParam()};
  std::vector<std::unique_ptr<TestServer>> servers;
  Headers admin;
  std::string org;

  void SetUp() override {
    size_t count = GetParam() == BackendKind::PostgreSQL ? 2 : 1;
    for (size_t i = 0; i < count; ++i) {
      servers.push_back(std::make_unique<TestServer>(backend.options()));
    }
    TestServer& first = *servers.front();
    admin = cookieOf(adminCookie(first));
    org = stateOf(first).Orgs.at(0).ID;
    addEdgeSiteAndDomain(first, org);
    changeState(first, [](state& st) {
      st.Edges.at(0).Token = std::string(kEdgeToken);
      st.Sites.at(0).Token = std::string(kSiteToken);
    });
    int64_t version = stateOf(first).Version;
    for (auto& s : servers) {
      ASSERT_TRUE(waitUntil([&] { return heldState(*s).Version == version; }, 10s));
    }
  }

  // The site's last contact and the edge's online flag as the organization's state shows them.
  std::pair<Time, bool> shown(TestServer& ts) {
    Reply got = ts.call("GET", "/api/orgs/" + org + "/state", "", admin);
    EXPECT_EQ(got.status, 200) << got.body;
    boost::json::value body = got.json();
    const boost::json::object& doc = body.as_object();
    std::optional<Time> seen;
    for (const auto& site : doc.at("sites").as_array()) {
      if (site.at("id").as_string() == "s1") {
        seen = Time::parseRFC3339(std::string(site.at("lastSeen").as_string()));
      }
    }
    bool online = false;
    for (const auto& edge : doc.at("edges").as_array()) {
      online = online || (edge.at("id").as_string() == "e1" && edge.at("online").as_bool());
    }
    return {seen.value_or(Time()), online};
  }
  bool showsContactSince(TestServer& ts, Time since) {
    auto [seen, online] = shown(ts);
    return !seen.before(since) && online;
  }
};

TEST_P(LastContact, AContactShowsOnEveryServerAndAfterARestart) {
  TestServer& heard = *servers.back();
  // The first report brings the site's record in; what follows are signs of life alone.
  ASSERT_EQ(heard.call("POST", "/site/report", "{}", bearerOf(std::string(kSiteToken))).status,
            200);
  int64_t revision = heard.server().config().revision();

  Time since = Time::fromUnixMillis(Time::now().unixMillis());
  ASSERT_EQ(heard.call("POST", "/site/report", "{}", bearerOf(std::string(kSiteToken))).status,
            200);
  ASSERT_EQ(heard.call("GET", "/edge/config?v=-1", "", bearerOf(std::string(kEdgeToken))).status,
            200);
  for (auto& s : servers) {
    EXPECT_TRUE(waitUntil([&] { return showsContactSince(*s, since); }, 5s));
  }

  if (GetParam() == BackendKind::PostgreSQL) {
    // Well past the writers' rounds: replicas share the contact without a commit to follow.
    std::this_thread::sleep_for(3s);
    for (auto& s : servers) {
      EXPECT_EQ(s->server().config().revision(), revision);
    }
  }
  for (auto& s : servers) {
    s->restart();
    EXPECT_TRUE(showsContactSince(*s, since));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LastContact, kBackends, backendName);

}  // namespace
}  // namespace lf::test

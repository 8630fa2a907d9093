// The background-work leader among replicas on a real PostgreSQL database: one leads at a time,
// another takes over within seconds when the leader's session ends, and a server that does not
// lead runs no alert evaluation until it does.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/fixtures.hpp"
#include "api/pg_cluster.hpp"
#include "base/pg/pg.hpp"
#include "server/core/pg_leader.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetry = 50ms;

struct Leaders : ::testing::Test {
  std::string url;
  pg::Conn admin;  // on the same database, to see and end the sessions

  void SetUp() override {
    auto db = PgCluster::newDatabase();
    ASSERT_TRUE(db) << db.error().message();
    url = *db;
    auto c = pg::Conn::open(url);
    ASSERT_TRUE(c) << c.error().message();
    admin = std::move(*c);
  }

  std::unique_ptr<PgLeader> leader(const std::string& name) {
    return std::make_unique<PgLeader>(url + "?application_name=" + name, kRetry);
  }

  // The application name of the session holding an advisory lock in this database; "" when
  // none holds one.
  std::string holder() {
    auto rows = admin.exec(
        "SELECT a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
        "WHERE l.locktype = 'advisory' AND l.granted AND l.database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())");
    return rows && rows->size() == 1 ? rows->text(0, 0) : "";
  }

  void endSessionOf(const std::string& name) {
    ASSERT_TRUE(admin.exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
        {name}));
  }
};

TEST_F(Leaders, OneLeadsAndAnotherTakesOverWhenItsSessionEnds) {
  auto first = leader("first");
  ASSERT_TRUE(waitUntil([&] { return first->leading(); }, 10s));
  auto second = leader("second");
  std::this_thread::sleep_for(10 * kRetry);  // many tries of the second
  EXPECT_FALSE(second->leading());
  EXPECT_EQ(holder(), "first");

  // The leader's process ends: its session, and with it the lock, goes.
  first.reset();
  EXPECT_TRUE(waitUntil([&] { return second->leading(); }, 5s));
  EXPECT_EQ(holder(), "second");
}

TEST_F(Leaders, ALeaderWhoseSessionIsKilledStopsLeadingAndOneLeadsAgain) {
  auto first = leader("first");
  ASSERT_TRUE(waitUntil([&] { return first->leading(); }, 10s));
  auto second = leader("second");
  endSessionOf("first");
  // Whichever takes the lock then, exactly one leads and it is the one whose live session
  // holds the lock; the killed session never counts as leading again.
  auto settled = [&] {
    std::string h = holder();
    return (h == "first" && first->leading() && !second->leading()) ||
           (h == "second" && second->leading() && !first->leading());
  };
  ASSERT_TRUE(waitUntil(settled, 5s));
  std::this_thread::sleep_for(10 * kRetry);
  EXPECT_TRUE(settled());
}

TEST_F(Leaders, AServerRunsNoAlertEvaluationUntilItLeads) {
  auto other = leader("other");
  ASSERT_TRUE(waitUntil([&] { return other->leading(); }, 10s));
  Options o = TestServer::testOptions();
  o.AlertInterval = 20ms;
  o.AlertDebounce = 10s;
  o.Leader = std::make_shared<PgLeader>(url + "?application_name=server", kRetry);
  TwoOrgs a{TestServer(o)};
  changeState(a.ts, [&](state& st) { a.addEdgeWithAMappingEach(st); });
  auto activeAlerts = [&]() -> int64_t {
    Reply r = a.ts.call("GET", a.path("/alerts"), "", a.admin);
    json::Value v = r.json();
    return r.status == 200 && v.is_object() ? static_cast<int64_t>(v.at("active").as_array().size())
                                            : -1;
  };

  a.reportListenError("m1", "address in use");
  std::this_thread::sleep_for(40 * o.AlertInterval);
  EXPECT_EQ(activeAlerts(), 0);

  other.reset();
  EXPECT_TRUE(waitUntil([&] { return activeAlerts() > 0; }, 10s));
}

}  // namespace
}  // namespace lf::test

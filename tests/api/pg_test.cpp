// The PostgreSQL client layer against a real server started for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "api/pg_cluster.hpp"
#include "base/pg/advisory.hpp"
#include "base/pg/listener.hpp"
#include "base/pg/pg.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

struct Pg : ::testing::Test {
  std::string url;
  pg::Conn conn;

  void SetUp() override {
    auto cluster = PgCluster::shared();
    ASSERT_TRUE(cluster) << cluster.error().message();
    auto db = (*cluster)->freshDatabase();
    ASSERT_TRUE(db) << db.error().message();
    url = *db;
    auto c = pg::Conn::open(url);
    ASSERT_TRUE(c) << c.error().message();
    conn = std::move(*c);
    ASSERT_TRUE(conn.script("CREATE TABLE t (k TEXT PRIMARY KEY, n BIGINT, note TEXT)"));
  }

  int64_t count() {
    auto rows = conn.exec("SELECT count(*) FROM t");
    return rows ? rows->int64(0, 0) : -1;
  }
};

TEST_F(Pg, ValuesTravelAsParametersAndComeBackExactly) {
  struct Case {
    std::string key;
    int64_t n;
  };
  const Case cases[] = {
      {"'); DROP TABLE t; --", std::numeric_limits<int64_t>::min()},
      {"$1 \\x00 \" quote", std::numeric_limits<int64_t>::max()},
      {"grüße 🌍", 0},
  };
  for (const Case& c : cases) {
    auto put = conn.exec("INSERT INTO t (k, n, note) VALUES ($1, $2, $3)", {c.key, c.n, nullptr});
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(put->affected(), 1);
  }
  for (const Case& c : cases) {
    auto rows = conn.exec("SELECT k, n, note FROM t WHERE k = $1", {c.key});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1) << c.key;
    EXPECT_EQ(rows->text(0, 0), c.key);
    EXPECT_EQ(rows->int64(0, 1), c.n);
    EXPECT_TRUE(rows->isNull(0, 2));
  }
  EXPECT_EQ(count(), 3);
}

TEST_F(Pg, ErrorsSayWhatFailedAndNeverShowThePassword) {
  auto bad = conn.exec("SELECT nothing FROM t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("SELECT nothing FROM t"), std::string::npos);
  EXPECT_NE(bad.error().message().find("nothing"), std::string::npos);

  auto nul = conn.exec("INSERT INTO t (k) VALUES ($1)", {std::string_view("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("NUL"), std::string::npos);
  EXPECT_EQ(count(), 0);

  // Nothing listens on port 1; the password the address carries must not appear.
  auto refused = pg::Conn::open("postgres://someone:s3cretpass@127.0.0.1:1/none");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("s3cretpass"), std::string::npos);
  EXPECT_EQ(refused.error().message().rfind("connect to PostgreSQL: ", 0), 0u)
      << refused.error().message();
}

TEST_F(Pg, ATransactionIsKeptOnlyWhenCommitted) {
  {
    auto tx = pg::Tx::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t (k) VALUES ($1)", {"dropped"}));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = pg::Tx::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t (k) VALUES ($1)", {"kept"}));
    // A failed statement inside leaves the transaction to be rolled back, not half kept.
    ASSERT_FALSE(conn.exec("INSERT INTO t (k) VALUES ($1)", {"kept"}));
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = pg::Tx::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t (k) VALUES ($1)", {"kept"}));
    ASSERT_TRUE(tx->commit());
  }
  auto other = pg::Conn::open(url);
  ASSERT_TRUE(other);
  auto rows = other->exec("SELECT k FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->text(0, 0), "kept");
}

TEST_F(Pg, ANotificationReachesTheListenerAndSilenceEndsTheWait) {
  auto listener = pg::Conn::open(url);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(listener->script("LISTEN " + pg::quoteName("config changed")));

  auto start = std::chrono::steady_clock::now();
  auto none = listener->nextNotification(150ms);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

  ASSERT_TRUE(conn.exec("SELECT pg_notify($1, $2)", {"config changed", "42"}));
  ASSERT_TRUE(conn.exec("SELECT pg_notify($1, $2)", {"another channel", "7"}));
  ASSERT_TRUE(conn.exec("SELECT pg_notify($1, $2)", {"config changed", "43"}));
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto n = listener->nextNotification(5s);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_TRUE(n->has_value());
    EXPECT_EQ((*n)->channel, "config changed");
    got.push_back((*n)->payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"42", "43"}));
  EXPECT_TRUE(listener->healthy());
}

TEST_F(Pg, ARoleHasOneHolderAndPassesOnWhenItsSessionEnds) {
  pg::AdvisoryRole a(url, 7), b(url, 7), other(url, 8);
  auto first = a.tryHold();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(b.tryHold().value_or(true));
  EXPECT_TRUE(a.tryHold().value_or(false));      // still held, not taken twice
  EXPECT_TRUE(other.tryHold().value_or(false));  // another key is another role

  // The holder's session ends without a word, as when its process is killed.
  auto admin = PgCluster::shared();
  ASSERT_TRUE(admin);
  auto killer = pg::Conn::open((*admin)->url());
  ASSERT_TRUE(killer);
  ASSERT_TRUE(killer->exec(
      "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND objid = $1",
      {7}));
  // The database lets go of a session's locks once its backend has ended, a moment later.
  auto takes = [](pg::AdvisoryRole& role) {
    for (int i = 0; i < 250; ++i) {
      if (role.tryHold().value_or(false)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(takes(b));
  EXPECT_FALSE(a.tryHold().value_or(true));  // the old holder finds it lost the role

  b.release();
  EXPECT_TRUE(takes(a));
}

TEST_F(Pg, AListenerHearsOthersAndItselfAndLooksAgainAfterReconnecting) {
  pg::Listener listener(url + "?application_name=listener", "changes");
  auto first = listener.next(1s);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, std::optional<std::string>(""));  // a fresh connection: look once
  EXPECT_TRUE(listener.hearsItself());

  auto quiet = listener.next(100ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->has_value());

  ASSERT_TRUE(conn.exec("SELECT pg_notify($1, $2)", {"changes", "17"}));
  auto nudge = listener.next(5s);
  ASSERT_TRUE(nudge);
  EXPECT_EQ(*nudge, std::optional<std::string>("17"));

  // The listener's session is ended; the nudge sent meanwhile is lost, and the listener says
  // so by asking its owner to look again once it is back.
  auto admin = PgCluster::shared();
  ASSERT_TRUE(admin);
  auto killer = pg::Conn::open((*admin)->url());
  ASSERT_TRUE(killer);
  ASSERT_TRUE(
      killer->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                   "WHERE application_name = 'listener'"));
  ASSERT_TRUE(conn.exec("SELECT pg_notify($1, $2)", {"changes", "18"}));
  std::optional<std::string> seen;
  for (int i = 0; i < 3 && !seen; ++i) {
    auto n = listener.next(500ms);  // the first call may meet the broken connection
    if (n) {
      seen = *n;
    }
  }
  EXPECT_EQ(seen, std::optional<std::string>(""));
}

TEST_F(Pg, ARoleIsNotHeldWhileTheDatabaseIsUnreachable) {
  pg::AdvisoryRole lost("postgres://postgres@127.0.0.1:1/none", 7);
  auto held = lost.tryHold();
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message().find("connect to PostgreSQL"), std::string::npos);
}

}  // namespace
}  // namespace lf::test

// Start-up and shutdown on a real data directory: the directory itself and its lock, the
// dashboard URL option, Close, and the purge of old log and traffic rows that housekeeping runs
// at start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "server/store/datadir.hpp"

namespace lf::test {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<Server> start(const std::string& dir, const Options& opts) {
  auto s = Server::New(dir, opts);
  if (!s) {
    throw std::runtime_error("start: " + s.error().message());
  }
  return std::move(*s);
}

std::string storedDashboardURL(const std::string& dir) {
  auto conn = openDisk(dir);
  auto v = column(conn,
                  "SELECT json_extract(data, '$.dashboardUrl') FROM entities "
                  "WHERE kind = 'settings'");
  return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " settings rows>";
}

TEST(Startup, DashboardURLOptionIsStrippedAndReplacesTheStoredSetting) {
  TempDir dir;
  Options opts = TestServer::testOptions();
  {
    auto s = start(dir.path(), opts);
    std::lock_guard lock(s->mu);
    s->st.Settings.DashboardURL = "https://stored.example.test";
    ASSERT_TRUE(s->save());
  }
  opts.DashboardURL = "https://dash.example.test/base///";
  {
    auto s = start(dir.path(), opts);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->st.Settings.DashboardURL, "https://dash.example.test/base");
  }
  EXPECT_EQ(storedDashboardURL(dir.path()), "https://dash.example.test/base");

  // Without the option the stored setting is kept.
  opts.DashboardURL.clear();
  auto s = start(dir.path(), opts);
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->st.Settings.DashboardURL, "https://dash.example.test/base");
}

TEST(Startup, CloseTwiceIsHarmless) {
  TempDir dir;
  auto s = start(dir.path(), TestServer::testOptions());
  s->Close();
  auto closed = s->events().queryAudit("", 1, 0);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message(), HasSubstr("database is closed"));
  s->Close();
  s.reset();  // the destructor closes once more
  auto again = start(dir.path(), TestServer::testOptions());
  EXPECT_TRUE(again->events().queryAudit("", 1, 0));
}

TEST(Startup, CreatesTheDataDirectoryAndItsMissingParentsPrivate) {
  TempDir dir;
  start(dir.file("a/b/data"), TestServer::testOptions()).reset();
  for (std::string name : {"a", "a/b", "a/b/data"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.file(name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
  }
}

TEST(Startup, SecondStartOnAHeldDirectoryStopsBeforeTouchingIt) {
  TempDir dir;
  std::string data = dir.file("data");
  Options opts = TestServer::testOptions();
  auto first = start(data, opts);
  {
    // Ten days old: kept by the first server's own purges (30 days), removed by the purge of a
    // second start that keeps one day.
    auto disk = openEvents(data);
    int64_t tenDaysAgo = Time::now().unixMillis() - int64_t{10} * 24 * 3600 * 1000;
    exec(disk,
         "INSERT INTO access_log (ts, path) VALUES (" + std::to_string(tenDaysAgo) + ", '/old')");
  }
  const std::string everything =
      "SELECT kind || ' ' || id || ' ' || data FROM entities UNION ALL "
      "SELECT k || '=' || v FROM meta UNION ALL SELECT 'access ' || path FROM access_log";
  auto disk = openDisk(data);
  // Both files, so that the one query sees everything.
  exec(disk, "ATTACH DATABASE '" + eventsFileOf(data + "/lanterfell.db") + "' AS events");
  const std::vector<std::string> before = column(disk, everything);
  Options second = opts;
  second.DashboardURL = "https://second.example.test";
  second.LogRetentionDays = 1;
  auto refused = Server::New(data, second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "data directory " + data + " is in use by another lanterfell process");
  EXPECT_EQ(column(disk, everything), before);

  {
    std::lock_guard lock(first->mu);
    first->st.Settings.DashboardURL = "https://first.example.test";
    ASSERT_TRUE(first->save());
  }
  EXPECT_EQ(storedDashboardURL(data), "https://first.example.test");
  first.reset();
  auto after = start(data, second);
  EXPECT_EQ(storedDashboardURL(data), "https://second.example.test");
}

TEST(Startup, HousekeepingPurgesOldRowsAtStart) {
  struct Case {
    int64_t retention;   // the option
    int64_t accessDays;  // what it stands for
  };
  constexpr int64_t kDay = 24 * 3600 * 1000;
  // A retention far beyond any date still keeps every row (the marker 0 row is 100 years old).
  constexpr int64_t kHuge = 999'999'999'999;
  for (Case c : {Case{0, 30}, Case{-3, 30}, Case{7, 7}, Case{kHuge, 36500},
                 Case{std::numeric_limits<int64_t>::max(), 36500}}) {
    SCOPED_TRACE("retention " + std::to_string(c.retention));
    TempDir dir;
    Options opts = TestServer::testOptions();
    opts.LogRetentionDays = c.retention;
    start(dir.path(), opts).reset();

    auto disk = openEvents(dir.path());
    int64_t now = Time::now().unixMillis();
    int64_t minute = now / 60000;
    auto insert = [&](std::string_view sql, int64_t a, int64_t b) {
      auto stmt = disk.prepare(sql);
      ASSERT_TRUE(stmt && stmt->bindAll(a, b) && stmt->run()) << sql;
    };
    // Marker 0 is past its retention, 1 within it.
    bool keepsAll = c.retention > c.accessDays;
    insert("INSERT INTO access_log (ts, path) VALUES (?, ?)", now - (c.accessDays + 1) * kDay, 0);
    insert("INSERT INTO access_log (ts, path) VALUES (?, ?)", now - (c.accessDays - 1) * kDay, 1);
    insert("INSERT INTO audit_log (ts, action) VALUES (?, ?)", now - 366 * kDay, 0);
    insert("INSERT INTO audit_log (ts, action) VALUES (?, ?)", now - 364 * kDay, 1);
    insert("INSERT INTO traffic_minutely (minute, mapping) VALUES (?, ?)", minute - 49 * 60, 0);
    insert("INSERT INTO traffic_minutely (minute, mapping) VALUES (?, ?)", minute - 47 * 60, 1);

    auto s = start(dir.path(), opts);
    const std::string remaining =
        "SELECT (SELECT group_concat(path) FROM (SELECT path FROM access_log ORDER BY path)) || ' "
        "' ||"
        " (SELECT group_concat(action) FROM audit_log) || ' ' ||"
        " (SELECT group_concat(mapping) FROM traffic_minutely)";
    // Housekeeping runs on its own thread; wait for its first pass.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::vector<std::string> want{keepsAll ? "0,1 1 1" : "1 1 1"};
    std::vector<std::string> left = column(disk, remaining);
    while (left != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = column(disk, remaining);
    }
    EXPECT_EQ(left, want);
  }
}

// Many old access rows, each made slow to delete, stand for a big table: purged in one
// statement they would hold the write lock for about ten seconds.
TEST(Housekeeping, BigPurgeYieldsToSavesAndEndsOnClose) {
  constexpr int64_t kOldRows = 400000;
  TempDir dir;
  Options opts = TestServer::testOptions();
  start(dir.path(), opts).reset();
  auto events = openEvents(dir.path());
  exec(events,
       format("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %d) "
              "INSERT INTO access_log (ts, path) SELECT x, '/old' FROM n",
              kOldRows));
  exec(events,
       "CREATE TRIGGER slow_delete BEFORE DELETE ON access_log "
       "BEGIN SELECT length(replace(hex(zeroblob(2000)), '0', 'ab')); END");
  auto left = [&] { return std::stoll(column(events, "SELECT count(*) FROM access_log").at(0)); };
  auto s = start(dir.path(), opts);
  ASSERT_TRUE(waitUntil([&] { return left() < kOldRows; }, std::chrono::seconds(30)))
      << "the purge began";

  {
    std::lock_guard lock(s->mu);
    s->st.Settings.DashboardURL = "https://during-purge.example.test";
    auto saved = s->save();
    EXPECT_TRUE(saved) << saved.error().message();
  }
  // Saved while old rows were still waiting for the purge, which went on after it.
  int64_t afterSave = left();
  EXPECT_GT(afterSave, 0);
  EXPECT_EQ(storedDashboardURL(dir.path()), "https://during-purge.example.test");
  ASSERT_TRUE(waitUntil([&] { return left() < afterSave; }, std::chrono::seconds(30)))
      << "the purge went on";

  s->Close();
  int64_t afterClose = left();
  EXPECT_GT(afterClose, 0) << "Close stopped the purge part-way";
  s.reset();
  EXPECT_EQ(left(), afterClose) << "and nothing purges after Close";
}

}  // namespace
}  // namespace lf::test

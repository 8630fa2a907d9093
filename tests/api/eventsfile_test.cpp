// The event tables in a file of their own beside the configuration: a save goes through while
// another writer holds the events file, and the event rows of an older data directory, kept in
// the configuration file, move over once at start with nothing lost or doubled.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "server/store/eventsfile.hpp"

namespace lf::test {
namespace {

using Lines = std::vector<std::string>;

TEST(EventsFile, ASaveGoesThroughWhileAnotherWriterHoldsTheEventsFile) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  auto events = openEvents(ts.dir());
  exec(events, "BEGIN IMMEDIATE");  // a log batch that does not end
  Reply renamed = ts.call("PUT", "/api/me", R"({"name":"Saved Beside"})", admin);
  exec(events, "ROLLBACK");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  ts.restart();
  EXPECT_EQ(stateOf(ts).Users.at(0).Name, "Saved Beside");
}

TEST(EventsFile, AnOlderStoresEventRowsMoveOnceWithNothingLostOrDoubled) {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  ts.stop();
  {
    // The older layout: the event tables in the configuration file. More access rows than one
    // batch of the move takes, all recent enough for the purge at start, one of them already
    // copied by a move that was cut short.
    auto config = openDisk(ts.dir());
    exec(config, kEventsSchema);
    exec(config,
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 12000) "
         "INSERT INTO access_log (id, ts, org_id, path) SELECT x, unixepoch() * 1000, 'o', "
         "'/p' || x FROM n");
    exec(config,
         "INSERT INTO audit_log (id, ts, org_id, actor, action, detail) "
         "VALUES (90001, unixepoch() * 1000, '', 'old@example.test', 'server.old', 'from before');"
         "INSERT INTO traffic_hourly (mapping, hour, conns) VALUES ('m1', unixepoch() / 3600, 3);");
    auto events = openEvents(ts.dir());
    exec(events,
         "INSERT INTO access_log (id, ts, org_id, path) VALUES (77, unixepoch() * 1000, 'o', "
         "'/p77')");
  }
  ts.restart();

  auto events = openEvents(ts.dir());
  EXPECT_EQ(column(events,
                   "SELECT count(*) || ' ' || count(DISTINCT id) || ' ' || min(id) || "
                   "' ' || max(id) FROM access_log WHERE path = '/p' || id"),
            Lines{"12000 12000 1 12000"});
  EXPECT_EQ(column(events, "SELECT mapping || ' ' || conns FROM traffic_hourly"), Lines{"m1 3"});
  auto config = openDisk(ts.dir());
  EXPECT_EQ(column(config,
                   "SELECT count(*) FROM sqlite_master WHERE name IN ('access_log', "
                   "'audit_log', 'traffic_hourly', 'alerts', 'dmarc_reports')"),
            Lines{"0"});
  // The server reads the moved rows where it reads its own.
  Reply audit = ts.call("GET", "/api/admin/audit", "", admin);
  EXPECT_EQ(audit.status, 200);
  EXPECT_NE(audit.body.find("from before"), std::string::npos) << audit.body;
}

}  // namespace
}  // namespace lf::test

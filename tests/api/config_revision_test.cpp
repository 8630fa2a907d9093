// The configuration's revision: raised by every committed change, announced to agents or not,
// kept across a restart, the changes since a revision read back with the removals, and old
// records of removals forgotten by the leader's housekeeping, on each backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "api/backends.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "server/core/pg_leader.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

const ConfigChange* find(const ConfigChanges& c, std::string_view kind, std::string_view id) {
  auto it = std::find_if(c.changes.begin(), c.changes.end(),
                         [&](const ConfigChange& ch) { return ch.kind == kind && ch.id == id; });
  return it == c.changes.end() ? nullptr : &*it;
}

struct ConfigRevision : ::testing::TestWithParam<BackendKind> {
  Backend backend{GetParam()};
  TestServer ts{backend.options()};
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = stateOf(ts).Orgs.at(0).ID;

  std::string path(const std::string& rest) const { return "/api/orgs/" + org + rest; }
};

TEST_P(ConfigRevision, EveryCommitRaisesItAndTheChangesSinceNameWhatItWrote) {
  ConfigRevision& t = *this;
  ConfigStore& store = t.ts.server().config();
  int64_t start = store.revision();
  int64_t version = stateOf(t.ts).Version;

  // A change agents are not told of: the revision moves, the version does not.
  ASSERT_EQ(t.ts.call("PUT", "/api/me", R"({"name":"Revised"})", t.admin).status, 200);
  int64_t renamed = store.revision();
  EXPECT_EQ(renamed, start + 1);
  EXPECT_EQ(stateOf(t.ts).Version, version);
  std::string userID = stateOf(t.ts).Users.at(0).ID;

  Reply made = t.ts.call("POST", t.path("/sites"), nameBody("Briefly"), t.admin);
  ASSERT_EQ(made.status, 200) << made.body;
  std::string site(made.json().as_object().at("id").as_string());
  ASSERT_EQ(t.ts.call("DELETE", t.path("/sites/" + site), "", t.admin).status, 200);
  int64_t removed = store.revision();
  EXPECT_GT(removed, renamed + 1);

  auto changes = store.changesSince(start);
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->revision, removed);
  EXPECT_EQ(changes->version, stateOf(t.ts).Version);
  const ConfigChange* user = find(*changes, "user", userID);
  ASSERT_NE(user, nullptr);
  EXPECT_FALSE(user->removed);
  EXPECT_NE(user->data.find("\"Revised\""), std::string::npos) << user->data;
  const ConfigChange* gone = find(*changes, "site", site);
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->removed);
  EXPECT_EQ(gone->revision, removed);
  EXPECT_TRUE(std::is_sorted(
      changes->changes.begin(), changes->changes.end(),
      [](const ConfigChange& a, const ConfigChange& b) { return a.revision < b.revision; }));

  auto none = store.changesSince(removed);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->changes.empty());

  t.ts.restart();
  ConfigStore& again = t.ts.server().config();
  EXPECT_EQ(again.revision(), removed);
  ASSERT_EQ(t.ts.call("PUT", "/api/me", R"({"name":"After"})", t.admin).status, 200);
  EXPECT_EQ(again.revision(), removed + 1);
  auto after = again.changesSince(removed);
  ASSERT_TRUE(after);
  ASSERT_NE(find(*after, "user", userID), nullptr);
  EXPECT_EQ(find(*after, "user", userID)->revision, removed + 1);
}

TEST_P(ConfigRevision, OldRecordsOfRemovalsGoAndAReaderFromBelowThemLoadsEverything) {
  ConfigRevision& t = *this;
  int64_t start = t.ts.server().config().revision();
  auto madeAndRemoved = [&](const std::string& name) {
    Reply made = t.ts.call("POST", t.path("/sites"), nameBody(name), t.admin);
    EXPECT_EQ(made.status, 200) << made.body;
    std::string id(made.json().as_object().at("id").as_string());
    EXPECT_EQ(t.ts.call("DELETE", t.path("/sites/" + id), "", t.admin).status, 200);
    return std::pair(id, t.ts.server().config().revision());
  };
  auto [old, oldRemoved] = madeAndRemoved("Long gone");
  auto [recent, recentRemoved] = madeAndRemoved("Just gone");
  // The first removal was made long ago; the housekeeping of a server that leads from its start
  // forgets it.
  t.backend.execConfig(t.ts, "UPDATE removals SET at = 1000 WHERE id = '" + old + "'",
                       "UPDATE config_removals SET at = 1000 WHERE id = '" + old + "'");
  std::unique_ptr<TestServer> replica;
  if (GetParam() == BackendKind::PostgreSQL) {
    t.ts.stop();
    auto leader = std::make_shared<PgLeader>(t.backend.url(), 50ms);
    ASSERT_TRUE(waitUntil([&] { return leader->leading(); }, 5s));
    Options o = t.backend.options();
    o.Leader = leader;
    replica = std::make_unique<TestServer>(o);
  } else {
    t.ts.restart();
  }
  ConfigStore& store = (replica ? *replica : t.ts).server().config();
  EXPECT_TRUE(waitUntil([&] { return !store.changesSince(start); }, 5s));
  auto refused = store.changesSince(start);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("load the whole configuration"), std::string::npos)
      << refused.error().message();

  auto kept = store.changesSince(oldRemoved);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(find(*kept, "site", old), nullptr);
  const ConfigChange* gone = find(*kept, "site", recent);
  ASSERT_NE(gone, nullptr) << "a recent removal stays";
  EXPECT_TRUE(gone->removed);
  EXPECT_EQ(gone->revision, recentRemoved);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConfigRevision, kBackends, backendName);

}  // namespace
}  // namespace lf::test

// The last-seen marks hand the writer each agent's newest sign of life, however often it was
// marked, and stay bounded by the agents marked.

#include "server/state/seen.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lf {
namespace {

model::Site siteSeen(const std::string& id, int64_t second) {
  model::Site s;
  s.ID = id;
  s.LastSeen = Time::fromUnix(second);
  return s;
}

model::Edge edgeSeen(const std::string& id, int64_t second) {
  model::Edge e;
  e.ID = id;
  e.LastSeen = Time::fromUnix(second);
  return e;
}

// What the writer writes: id → the time, each id once.
std::map<std::string, int64_t> written(SeenMarks& marks) {
  SeenBatch batch = marks.takeAll();
  batch.keepNewest();
  std::map<std::string, int64_t> out;
  for (const auto& list : {batch.edges, batch.sites}) {
    for (const auto& [id, t] : list) {
      EXPECT_TRUE(out.emplace(id, t.unixSeconds()).second) << id << " written twice";
    }
  }
  return out;
}

TEST(SeenMarks, EachAgentsNewestMarkIsWrittenOnceAndAPutBackNeverHidesANewerOne) {
  SeenMarks marks;
  marks.mark(siteSeen("a", 1));
  marks.mark(edgeSeen("e", 2));
  marks.mark(siteSeen("b", 3));
  marks.mark(siteSeen("a", 4));
  SeenBatch failed = marks.takeAll();
  EXPECT_TRUE(marks.empty());
  marks.mark(siteSeen("a", 9));
  marks.putBack(std::move(failed));
  EXPECT_EQ(written(marks), (std::map<std::string, int64_t>{{"a", 9}, {"b", 3}, {"e", 2}}));
  EXPECT_TRUE(marks.empty());
}

TEST(SeenMarks, AgentsMarkedOverAndOverHoldAFewMarksEach) {
  SeenMarks marks;
  for (int64_t t = 1; t <= 300000; ++t) {
    marks.mark(siteSeen("s" + std::to_string(t % 3), t));
  }
  SeenBatch held = marks.takeAll();
  EXPECT_LT(held.size(), 150000u);
  held.keepNewest();
  ASSERT_EQ(held.sites.size(), 3u);
  for (const auto& [id, t] : held.sites) {
    EXPECT_GT(t.unixSeconds(), 300000 - 3) << id;
  }
}

}  // namespace
}  // namespace lf

/*
 * Checks a table of keyed entries, each with an owner and a deadline, that is bounded both per
 * owner and in total. The current time is passed in as a plain number, so the tests move it
 * without waiting. They cover what happens when a bound is reached, how ended entries disappear on
 * lookup or by sweep, and how entries are extended, taken or erased by owner.
 */
#include "base/deadline_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lf {
namespace {

using Table = DeadlineTable<int, int64_t>;

std::string key(size_t i) { return "k" + std::to_string(i); }

TEST(DeadlineTable, FloodsStopAtTheOwnerAndTotalBounds) {
  struct Case {
    std::string what;
    Table::Limits limits;
    size_t owners;
    size_t wantSize;
  };
  const std::vector<Case> cases = {
      {"one owner keeps its newest", {.total = 100, .perOwner = 4}, 1, 4},
      {"many owners fill the table", {.total = 10, .perOwner = 4}, 50, 10},
      {"a full table may push out", {.total = 10, .perOwner = 4, .evictWhenFull = true}, 50, 10},
  };
  for (const Case& c : cases) {
    Table t(c.limits);
    size_t n = 0;
    // n runs on, so the second flood brings new keys to a table that is already full.
    for (int flood = 0; flood < 2; ++flood) {
      for (size_t i = 0; i < 200; ++i, ++n) {
        // Deadlines grow with n, so an owner's oldest entry is also its soonest to end.
        t.put(key(n), "o" + std::to_string(n % c.owners), 0, 1000 + static_cast<int64_t>(n), 0);
      }
      EXPECT_EQ(t.size(), c.wantSize) << c.what << ", flood " << flood;
      EXPECT_LE(t.ownedBy("o0"), c.limits.perOwner) << c.what;
    }
  }
}

TEST(DeadlineTable, WhatGoesToMakeRoomIsTheSoonestEndingEntry) {
  // Owner bound: the owner's own soonest entry goes, whatever was added last.
  Table t({.total = 10, .perOwner = 2});
  std::vector<std::string> gone;
  t.put("late", "a", 1, 500, 0, &gone);
  t.put("early", "a", 2, 100, 0, &gone);
  // Ends at 50, before "early" at 100, but belongs to another owner and must survive.
  t.put("other", "b", 3, 50, 0, &gone);
  t.put("third", "a", 4, 300, 0, &gone);
  EXPECT_EQ(gone, std::vector<std::string>{"early"});
  EXPECT_NE(t.find("late", 0), nullptr);
  EXPECT_NE(t.find("other", 0), nullptr);

  // A full table refuses a newcomer, or pushes out the soonest of all when told to.
  Table refusing({.total = 2, .perOwner = 2});
  refusing.put("x", "a", 1, 100, 0);
  refusing.put("y", "b", 1, 200, 0);
  EXPECT_FALSE(refusing.put("z", "c", 1, 300, 0));
  EXPECT_EQ(refusing.find("z", 0), nullptr);
  // A refused entry must not be counted for its owner either.
  EXPECT_EQ(refusing.ownedBy("c"), 0u);

  Table evicting({.total = 2, .perOwner = 2, .evictWhenFull = true});
  evicting.put("x", "a", 1, 200, 0);
  // Added after "x" but ending sooner, so the deadline decides and not the order of adding.
  evicting.put("y", "b", 1, 100, 0);
  EXPECT_TRUE(evicting.put("z", "c", 1, 300, 0));
  EXPECT_EQ(evicting.find("y", 0), nullptr);
  EXPECT_NE(evicting.find("x", 0), nullptr);
}

TEST(DeadlineTable, ExpiredEntriesAreGoneAndSweptInDeadlineOrder) {
  Table t({.total = 100, .perOwner = 100});
  for (size_t i = 0; i < 20; ++i) {
    t.put(key(i), "o", static_cast<int>(i), static_cast<int64_t>(100 - i), 0);
  }
  // At time 90 the entries ending at 81..90 (keys 10..19) have ended.
  EXPECT_EQ(t.find("k15", 90), nullptr);
  // An ended entry can't be taken, even before a sweep. This call and the find above also remove
  // k12 and k15, so the sweeps below count 3 + 5 of the ten ended.
  EXPECT_EQ(t.take("k12", 90), std::nullopt);
  ASSERT_NE(t.find("k5", 90), nullptr);
  EXPECT_EQ(*t.find("k5", 90), 5);

  std::vector<std::string> swept;
  EXPECT_EQ(t.sweep(90, 3, &swept), 3u);
  EXPECT_EQ(swept, (std::vector<std::string>{"k19", "k18", "k17"}));
  EXPECT_EQ(t.sweep(90, 100), 5u);  // k16, k14, k13, k11, k10
  EXPECT_EQ(t.size(), 10u);

  // A moved deadline keeps an entry, a taken one is gone for good.
  t.extend("k9", 1000);
  // Sweeps k0 to k8; k9 would have ended at 91 but now lasts until 1000.
  EXPECT_EQ(t.sweep(200, 100), 9u);
  EXPECT_EQ(t.take("k9", 200), std::optional<int>(9));
  EXPECT_EQ(t.size(), 0u);

  t.put("a", "u1", 1, 100, 0);
  t.put("b", "u1", 2, 100, 0);
  t.put("c", "u2", 3, 100, 0);
  t.eraseOwned("u1");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.ownedBy("u1"), 0u);
}

}  // namespace
}  // namespace lf

// The sign-in flow state kept in memory: tickets, session ends and visitors' codes end at their
// deadlines, and the rate limiter holds a limit per key within a sliding window, does not count
// refusals and keeps a table that floods of keys cannot grow. The limiter's windows are short
// but the margins wide, so a slow machine cannot flip a result; nothing here measures speed.

#include "server/accounts/memory_flows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"

namespace lf {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time::now();
Time at(std::chrono::seconds s) { return kStart.add(s); }

TEST(Flows, TicketsEndAtTheirDeadlineOrAfterTheirLimitOfWrongCodes) {
  MemoryFlows f;
  f.putTicket("t1", "u1", at(300s), at(0s));
  f.putTicket("t2", "u1", at(300s), at(0s));
  EXPECT_EQ(f.ticketUser("t1", at(299s)), "u1");
  EXPECT_EQ(f.ticketUser("t1", at(300s)), std::nullopt);
  for (int i = 0; i < 4; ++i) {
    f.wrongTicketCode("t2", 5, at(1s));
  }
  EXPECT_EQ(f.ticketUser("t2", at(1s)), "u1") << "four wrong codes";
  f.wrongTicketCode("t2", 5, at(1s));
  EXPECT_EQ(f.ticketUser("t2", at(1s)), std::nullopt) << "the fifth";
}

TEST(Flows, EndedSessionsAreHandedBackAFewAtEachLaterSignInOfAnybody) {
  MemoryFlows f;
  std::vector<std::string> ended;
  for (int i = 0; i < 64; ++i) {
    f.putSessionEnd("old" + std::to_string(i), "u1", at(10s), at(0s), ended);
  }
  EXPECT_TRUE(ended.empty());
  f.putSessionEnd("new0", "u2", at(1000s), at(20s), ended);
  EXPECT_LT(ended.size(), 64u) << "a few at a time, not a walk over the whole table";
  for (int i = 1; i < 8; ++i) {
    f.putSessionEnd("new" + std::to_string(i), "u2", at(1000s), at(20s), ended);
  }
  EXPECT_EQ(ended.size(), 64u);
  EXPECT_EQ(f.count(FlowTable::SessionEnds, "u1"), 0u);
  EXPECT_EQ(f.count(FlowTable::SessionEnds, "u2"), 8u);
}

TEST(Flows, ForgettingAUserDropsItsTicketsAndSessionEnds) {
  MemoryFlows f;
  std::vector<std::string> ended;
  f.putTicket("t1", "u1", at(300s), at(0s));
  f.putTicket("t2", "u2", at(300s), at(0s));
  f.putSessionEnd("s1", "u1", at(300s), at(0s), ended);
  f.forgetUser("u1");
  EXPECT_EQ(f.ticketUser("t1", at(1s)), std::nullopt);
  EXPECT_EQ(f.ticketUser("t2", at(1s)), "u2");
  EXPECT_EQ(f.count(FlowTable::SessionEnds, "u1"), 0u);
}

TEST(Flows, AVisitorCodeWorksOnceWithinItsLifeAndItsTries) {
  const std::string good = sha256Hex("123456");
  const std::string bad = sha256Hex("000000");
  MemoryFlows f;
  ASSERT_TRUE(f.putVisitorCode("m1|a", "net", VisitorCode{good, 0}, at(600s), at(0s)));
  EXPECT_FALSE(f.tryVisitorCode("m1|a", good, 5, at(600s))) << "expired";

  ASSERT_TRUE(f.putVisitorCode("m1|b", "net", VisitorCode{good, 0}, at(600s), at(0s)));
  EXPECT_FALSE(f.tryVisitorCode("m1|b", bad, 5, at(1s)));
  EXPECT_TRUE(f.tryVisitorCode("m1|b", good, 5, at(1s)));
  EXPECT_FALSE(f.tryVisitorCode("m1|b", good, 5, at(1s))) << "used up";

  ASSERT_TRUE(f.putVisitorCode("m1|c", "net", VisitorCode{good, 0}, at(600s), at(0s)));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(f.tryVisitorCode("m1|c", bad, 5, at(1s)));
  }
  EXPECT_FALSE(f.tryVisitorCode("m1|c", good, 5, at(1s))) << "no tries left";
}

constexpr size_t kLimit = 8;

// How many of n attempts the limiter accepts.
size_t accepted(FlowState& s, const std::string& key, size_t n, std::chrono::milliseconds window) {
  size_t yes = 0;
  for (size_t i = 0; i < n; ++i) {
    yes += s.allow(key, kLimit, window, "127.0.0.1") ? 1 : 0;
  }
  return yes;
}

// One attempt for each of n keys of the owner, as a flood of made-up e-mail addresses makes.
void floodKeys(FlowState& s, const std::string& owner, size_t n, std::chrono::milliseconds window) {
  for (size_t i = 0; i < n; ++i) {
    s.allow("login|" + owner + "|" + std::to_string(i) + "@example.com", kLimit, window, owner);
  }
}

TEST(Limiter, RefusesBeyondTheLimitPerKey) {
  MemoryFlows flows;
  FlowState& s = flows;
  for (size_t i = 0; i < kLimit; ++i) {
    EXPECT_TRUE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min, "127.0.0.1"))
        << "attempt " << i + 1;
  }
  EXPECT_FALSE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min, "127.0.0.1")) << "the ninth";
  EXPECT_FALSE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min, "127.0.0.1")) << "the tenth";
  EXPECT_EQ(accepted(s, "login|127.0.0.1|b@example.com", kLimit + 1, 5min), kLimit)
      << "another key has its own attempts";
}

TEST(Limiter, AcceptsAgainOnceTheWindowHasPassed) {
  MemoryFlows flows;
  FlowState& s = flows;
  constexpr auto window = 500ms;
  EXPECT_EQ(accepted(s, "k", kLimit + 1, window), kLimit);
  std::this_thread::sleep_for(window + 300ms);
  EXPECT_EQ(accepted(s, "k", kLimit + 1, window), kLimit);
}

TEST(Limiter, RefusedAttemptsAreNotCounted) {
  MemoryFlows flows;
  FlowState& s = flows;
  constexpr auto window = 2000ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(accepted(s, "k", kLimit, window), kLimit);
  // Refusals half-way through the window: were they recorded, they would still be inside it
  // when the first attempts have aged out.
  std::this_thread::sleep_until(start + window / 2);
  EXPECT_EQ(accepted(s, "k", 3, window), 0u);
  std::this_thread::sleep_until(start + window + 500ms);
  EXPECT_EQ(accepted(s, "k", kLimit + 1, window), kLimit);
}

TEST(Limiter, FloodsOfKeysStopGrowingTheTable) {
  MemoryFlows flows;
  FlowState& s = flows;
  // One owner keeps at most 1,024 keys whatever it sends, the second flood adds nothing.
  floodKeys(s, "10.0.0.1", 3000, 5min);
  EXPECT_EQ(s.count(FlowTable::Limiter), 1024u);
  floodKeys(s, "10.0.0.1", 3000, 5min);
  EXPECT_EQ(s.count(FlowTable::Limiter), 1024u);
}

TEST(Limiter, KeysWhoseAttemptsHaveLeftTheWindowAreDroppedAsOthersArrive) {
  MemoryFlows flows;
  FlowState& s = flows;
  floodKeys(s, "10.0.0.1", 500, 200ms);
  EXPECT_EQ(s.count(FlowTable::Limiter), 500u);
  std::this_thread::sleep_for(500ms);
  // Every attempt drops a few of the ended keys, without a walk over the whole table.
  for (int i = 0; i < 100; ++i) {
    s.allow("totp|10.0.0.2", 1000, 5min, "10.0.0.2");
  }
  EXPECT_EQ(s.count(FlowTable::Limiter), 1u);
}

}  // namespace
}  // namespace lf

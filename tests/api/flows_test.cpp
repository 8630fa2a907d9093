// The sign-in flow state, in memory and on PostgreSQL: tickets, session ends and visitors'
// codes end at their deadlines, and the rate limiter holds a limit per key within a sliding
// window, does not count refusals and keeps a table that floods of keys cannot grow. On
// PostgreSQL, two flow states on one database stand for two replicas: what one uses up the
// other refuses. The limiter's windows are short but the margins wide, so a slow machine cannot
// flip a result; nothing here measures speed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/backends.hpp"
#include "base/crypto.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time::now();
Time at(std::chrono::seconds s) { return kStart.add(s); }

struct Flows : ::testing::TestWithParam<BackendKind> {
  Backend backend{GetParam()};
  std::unique_ptr<FlowState> made = backend.flowState();
  FlowState& f = *made;
};
using Limiter = Flows;

TEST_P(Flows, TicketsEndOnceAtTheirDeadlineOrAfterTheirLimitOfWrongCodes) {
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
  f.putTicket("t3", "u1", at(300s), at(0s));
  EXPECT_TRUE(f.endTicket("t3"));
  EXPECT_FALSE(f.endTicket("t3")) << "only one request ends it";
}

TEST_P(Flows, EndedSessionsAreHandedBackAFewAtEachLaterSignInOfAnybody) {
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

TEST_P(Flows, ForgettingAUserDropsItsTicketsAndSessionEnds) {
  std::vector<std::string> ended;
  f.putTicket("t1", "u1", at(300s), at(0s));
  f.putTicket("t2", "u2", at(300s), at(0s));
  f.putSessionEnd("s1", "u1", at(300s), at(0s), ended);
  f.forgetUser("u1");
  EXPECT_EQ(f.ticketUser("t1", at(1s)), std::nullopt);
  EXPECT_EQ(f.ticketUser("t2", at(1s)), "u2");
  EXPECT_EQ(f.count(FlowTable::SessionEnds, "u1"), 0u);
}

TEST_P(Flows, AVisitorCodeWorksOnceWithinItsLifeAndItsTries) {
  const std::string good = sha256Hex("123456");
  const std::string bad = sha256Hex("000000");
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

TEST_P(Limiter, RefusesBeyondTheLimitPerKey) {
  FlowState& s = f;
  for (size_t i = 0; i < kLimit; ++i) {
    EXPECT_TRUE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min, "127.0.0.1"))
        << "attempt " << i + 1;
  }
  EXPECT_FALSE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min, "127.0.0.1")) << "the ninth";
  EXPECT_FALSE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min, "127.0.0.1")) << "the tenth";
  EXPECT_EQ(accepted(s, "login|127.0.0.1|b@example.com", kLimit + 1, 5min), kLimit)
      << "another key has its own attempts";
}

TEST_P(Limiter, AcceptsAgainOnceTheWindowHasPassed) {
  FlowState& s = f;
  constexpr auto window = 500ms;
  EXPECT_EQ(accepted(s, "k", kLimit + 1, window), kLimit);
  std::this_thread::sleep_for(window + 300ms);
  EXPECT_EQ(accepted(s, "k", kLimit + 1, window), kLimit);
}

TEST_P(Limiter, RefusedAttemptsAreNotCounted) {
  FlowState& s = f;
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

TEST_P(Limiter, FloodsOfKeysStopGrowingTheTable) {
  FlowState& s = f;
  // One owner keeps at most 1,024 keys whatever it sends, the second flood adds nothing.
  floodKeys(s, "10.0.0.1", 3000, 5min);
  EXPECT_EQ(s.count(FlowTable::Limiter), 1024u);
  floodKeys(s, "10.0.0.1", 3000, 5min);
  EXPECT_EQ(s.count(FlowTable::Limiter), 1024u);
}

TEST_P(Limiter, KeysWhoseAttemptsHaveLeftTheWindowAreDroppedAsOthersArrive) {
  FlowState& s = f;
  floodKeys(s, "10.0.0.1", 500, 200ms);
  EXPECT_EQ(s.count(FlowTable::Limiter), 500u);
  std::this_thread::sleep_for(500ms);
  // Every attempt drops a few of the ended keys, without a walk over the whole table.
  for (int i = 0; i < 100; ++i) {
    s.allow("totp|10.0.0.2", 1000, 5min, "10.0.0.2");
  }
  EXPECT_EQ(s.count(FlowTable::Limiter), 1u);
}

// Two flow states on one database, as two replicas hold them.
struct FlowReplicas : ::testing::Test {
  Backend backend{BackendKind::PostgreSQL};
  std::unique_ptr<FlowState> a = backend.flowState();
  std::unique_ptr<FlowState> b = backend.flowState();
};

TEST_F(FlowReplicas, WhatOneUsesUpTheOtherRefuses) {
  ASSERT_TRUE(
      a->putOAuthState("s1", "net", OAuthState{"idp", "v", "/back", "br"}, at(600s), at(0s)));
  std::optional<OAuthState> taken = b->takeOAuthState("s1", at(1s));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->IdPID, "idp");
  EXPECT_EQ(taken->Browser, "br");
  EXPECT_EQ(a->takeOAuthState("s1", at(1s)), std::nullopt);
  EXPECT_EQ(b->takeOAuthState("s1", at(1s)), std::nullopt);

  EXPECT_TRUE(a->useTotpStep("u1", 100));
  EXPECT_FALSE(b->useTotpStep("u1", 100)) << "the same step";
  EXPECT_FALSE(b->useTotpStep("u1", 99)) << "an earlier one";
  EXPECT_TRUE(b->useTotpStep("u1", 101));
  b->clearLastTotpStep("u1");
  EXPECT_TRUE(a->useTotpStep("u1", 50)) << "a new authenticator starts afresh";

  const std::string code = sha256Hex("123456");
  ASSERT_TRUE(a->putVisitorCode("m1|x", "net", VisitorCode{code, 0}, at(600s), at(0s)));
  EXPECT_TRUE(b->tryVisitorCode("m1|x", code, 5, at(1s)));
  EXPECT_FALSE(a->tryVisitorCode("m1|x", code, 5, at(1s)));

  a->putTicket("t1", "u1", at(300s), at(0s));
  EXPECT_EQ(b->ticketUser("t1", at(1s)), "u1");
  EXPECT_TRUE(b->endTicket("t1"));
  EXPECT_FALSE(a->endTicket("t1")) << "a ticket signs in once";
  EXPECT_EQ(a->ticketUser("t1", at(1s)), std::nullopt);
}

// Both replicas at once, from several threads each: every use-once check has one winner, and
// the limiter accepts no more than its limit in all.
TEST_F(FlowReplicas, RacesHaveOneWinnerAndTheLimitHoldsInAll) {
  constexpr int kThreads = 4;
  constexpr int kTries = 10;
  for (int i = 0; i < kThreads * kTries; ++i) {
    ASSERT_TRUE(a->putOAuthState("s" + std::to_string(i), "n" + std::to_string(i),
                                 OAuthState{"idp", "v", "/", "br"}, at(600s), at(0s)));
  }
  std::atomic<int> allowed{0}, states{0}, steps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; ++t) {
    FlowState& mine = t % 2 == 0 ? *a : *b;
    threads.emplace_back([&] {
      for (int i = 0; i < kTries * kThreads; ++i) {
        allowed += mine.allow("login|198.51.100.7", kLimit, 5min, "198.51.100.7") ? 1 : 0;
        states += mine.takeOAuthState("s" + std::to_string(i), at(1s)) ? 1 : 0;
        steps += mine.useTotpStep("u1", 1000 + i / 2) ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(allowed.load(), static_cast<int>(kLimit));
  EXPECT_EQ(states.load(), kThreads * kTries) << "each state once";
  EXPECT_LE(steps.load(), kThreads * kTries / 2) << "each step once at most";
  EXPECT_GE(steps.load(), 1);
  EXPECT_EQ(a->count(FlowTable::Limiter), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Flows, kBackends, backendName);
INSTANTIATE_TEST_SUITE_P(Backends, Limiter, kBackends, backendName);

}  // namespace
}  // namespace lf::test

// The rate limiter of a running server: a limit per key within a sliding window, refusals that
// are not counted, and a table that floods of keys cannot grow. Windows are short but the
// margins wide, so a slow machine cannot flip a result; nothing here measures speed.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/harness.hpp"

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLimit = 8;

// How many of n attempts the limiter accepts.
size_t accepted(Server& s, const std::string& key, size_t n, std::chrono::milliseconds window) {
  size_t yes = 0;
  for (size_t i = 0; i < n; ++i) {
    yes += s.allow(key, kLimit, window, "127.0.0.1") ? 1 : 0;
  }
  return yes;
}

// One attempt for each of n keys of the owner, as a flood of made-up e-mail addresses makes.
void floodKeys(Server& s, const std::string& owner, size_t n, std::chrono::milliseconds window) {
  for (size_t i = 0; i < n; ++i) {
    s.allow("login|" + owner + "|" + std::to_string(i) + "@example.com", kLimit, window, owner);
  }
}

TEST(Limiter, RefusesBeyondTheLimitPerKey) {
  TestServer ts;
  Server& s = ts.server();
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
  TestServer ts;
  Server& s = ts.server();
  constexpr auto window = 500ms;
  EXPECT_EQ(accepted(s, "k", kLimit + 1, window), kLimit);
  std::this_thread::sleep_for(window + 300ms);
  EXPECT_EQ(accepted(s, "k", kLimit + 1, window), kLimit);
}

TEST(Limiter, RefusedAttemptsAreNotCounted) {
  TestServer ts;
  Server& s = ts.server();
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
  TestServer ts;
  Server& s = ts.server();
  size_t before = s.limiterKeys();
  // One owner keeps at most 1,024 keys whatever it sends, the second flood adds nothing.
  floodKeys(s, "10.0.0.1", 3000, 5min);
  EXPECT_EQ(s.limiterKeys(), before + 1024);
  floodKeys(s, "10.0.0.1", 3000, 5min);
  EXPECT_EQ(s.limiterKeys(), before + 1024);

  // Sign-in posts for mappings that do not exist are not counted, so they leave no key.
  for (int i = 0; i < 200; ++i) {
    Reply r = ts.call("POST", "/auth/r/" + std::to_string(100000 + i) + "/password",
                      R"({"password":"x","return":"http://a.example/"})");
    EXPECT_EQ(r.status, 404);
  }
  EXPECT_EQ(s.limiterKeys(), before + 1024);
}

TEST(Limiter, KeysWhoseAttemptsHaveLeftTheWindowAreDroppedAsOthersArrive) {
  TestServer ts;
  Server& s = ts.server();
  size_t before = s.limiterKeys();
  floodKeys(s, "10.0.0.1", 500, 200ms);
  EXPECT_EQ(s.limiterKeys(), before + 500);
  std::this_thread::sleep_for(500ms);
  // Every attempt drops a few of the ended keys, without a walk over the whole table.
  for (int i = 0; i < 100; ++i) {
    s.allow("totp|10.0.0.2", 1000, 5min, "10.0.0.2");
  }
  EXPECT_EQ(s.limiterKeys(), before + 1);
}

}  // namespace
}  // namespace lf::test

// The rate limiter of a running server: a limit per key within a sliding window, refusals that
// are not counted. Windows are short but the margins wide, so a slow machine cannot flip a
// result; nothing here measures speed.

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
    yes += s.allow(key, kLimit, window) ? 1 : 0;
  }
  return yes;
}

TEST(Limiter, RefusesBeyondTheLimitPerKey) {
  TestServer ts;
  Server& s = ts.server();
  for (size_t i = 0; i < kLimit; ++i) {
    EXPECT_TRUE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min)) << "attempt " << i + 1;
  }
  EXPECT_FALSE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min)) << "the ninth";
  EXPECT_FALSE(s.allow("login|127.0.0.1|a@example.com", kLimit, 5min)) << "the tenth";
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

}  // namespace
}  // namespace lf::test

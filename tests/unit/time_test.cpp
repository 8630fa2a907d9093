/*
 * Checks that an instant, read as whole seconds plus nanoseconds, survives the trip through text,
 * Unix counts and arithmetic, and that 64-bit sums, differences and products stop at the limits of
 * their type. Known instants are printed, parsed back and compared, so printer and parser have to
 * agree, while a table of bad text bounds what the parser takes. Nanoseconds count forward from
 * the second even before 1970, so a negative instant rounds its seconds down; the millisecond and
 * addition tests rest on that rule.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace lf {
namespace {

using namespace std::chrono_literals;

TEST(Time, RFC3339OfKnownInstants) {
  struct Case {
    Time t;
    std::string_view text;
  };
  // A default Time is the first second of year 1, not 1970. The printer drops trailing zeros of
  // the fraction, so 500000000 ns gives ".5" and 120000000 ns gives ".12". 1600 and 2000 have a 29
  // February, while 1900 goes from 28 February to 1 March.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::fromUnixNanos(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::fromUnix(-14182940), "1969-07-20T20:17:40Z"},
      {Time::fromUnix(-2203891200), "1900-03-01T00:00:00Z"},
      {Time::fromUnix(-11670998400), "1600-02-29T00:00:00Z"},
      {Time::fromUnix(951868799), "2000-02-29T23:59:59Z"},
      {Time::fromUnix(1709208000), "2024-02-29T12:00:00Z"},
      {Time::fromUnix(1797740189, 500000000), "2026-12-20T04:16:29.5Z"},
      {Time::fromUnix(1797740189, 1), "2026-12-20T04:16:29.000000001Z"},
      {Time::fromUnix(1797740189, 120000000), "2026-12-20T04:16:29.12Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.rfc3339(), c.text);
    auto back = Time::parseRFC3339(c.text);
    // ASSERT leaves the test here, because a failed parse has no value to dereference on the next
    // line.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(Time, ParseOffsetsGiveTheSameInstant) {
  const Time want = Time::fromUnix(1797740189);
  // The offset is subtracted from the local time and may cross midnight: 22:46:29-05:30 on the
  // 19th is 04:16:29Z on the 20th, and 03:16:29+23:00 on the 21st is the same instant.
  const std::string_view texts[] = {
      "2026-12-20T04:16:29Z",      "2026-12-20t04:16:29z",      "2026-12-20T04:16:29+00:00",
      "2026-12-20T06:16:29+02:00", "2026-12-19T22:46:29-05:30", "2026-12-21T03:16:29+23:00",
  };
  for (std::string_view s : texts) {
    auto t = Time::parseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(*t, want) << s;
  }
}

TEST(Time, ParseFractions) {
  const std::string digits = "123456789";
  int64_t scale = 100000000;
  int64_t value = 0;
  // Each pass adds a digit and divides the scale by ten: one digit gives 1 * 100000000, two give
  // 12 * 10000000. No prefix ends in 0, so the printed text equals the input.
  for (size_t n = 1; n <= 9; ++n) {
    value = value * 10 + (digits[n - 1] - '0');
    std::string text = "2026-12-20T04:16:29." + digits.substr(0, n) + "Z";
    auto t = Time::parseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->unixSeconds(), 1797740189) << text;
    EXPECT_EQ(t->nanos(), value * scale) << text;
    EXPECT_EQ(t->rfc3339(), text);
    scale /= 10;
  }
  auto offset = Time::parseRFC3339("2026-12-20T06:16:29.25+02:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, Time::fromUnix(1797740189, 250000000));
}

TEST(Time, ParseRejectsMalformedText) {
  // An offset is mandatory and must be written +hh:mm, with hours up to 23 and minutes up to 59.
  // Days are checked against their month and year, and nothing may stand before or after the text.
  const std::string_view bad[] = {
      "",
      "2026-12-20",
      "2026-12-20T04:16:29",
      "2026-12-20T04:16:29.5",
      "2026-12-20 04:16:29Z",
      "2026-12-20T04:16:29Zjunk",
      "2026-12-20T04:16:29Z ",
      " 2026-12-20T04:16:29Z",
      "2026-12-20T04:16:29.Z",
      "2026-12-20T04:16:29+0200",
      "2026-12-20T04:16:29+02",
      "2026-12-20T04:16:29+02:00:00",
      "2026-12-20T04:16:29+24:00",
      "2026-12-20T04:16:29+02:60",
      "2026-00-10T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-1-20T04:16:29Z",
      "26-12-20T04:16:29Z",
      "2026-12-00T00:00:00Z",
      "2026-12-32T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-12-20T24:00:00Z",
      "2026-12-20T04:60:00Z",
      "2026-12-20T04:16:61Z",
      "2026/12/20T04:16:29Z",
      "2026-12-20T04-16-29Z",
      "2026-12-2aT04:16:29Z",
  };
  for (std::string_view s : bad) {
    EXPECT_FALSE(Time::parseRFC3339(s)) << s;
  }
}

TEST(Time, UnixMillisRoundTrip) {
  // -1500 ms becomes second -2 plus 500000000 ns; cutting toward zero would give second -1 and a
  // negative remainder.
  const int64_t cases[] = {0,    1,     999,   1000,  1797740189500,  -1,
                           -999, -1000, -1001, -1500, -62135596800000};
  for (int64_t ms : cases) {
    Time t = Time::fromUnixMillis(ms);
    EXPECT_EQ(t.unixMillis(), ms) << ms;
    EXPECT_GE(t.nanos(), 0) << ms;
    EXPECT_LT(t.nanos(), 1000000000) << ms;
  }
  EXPECT_EQ(Time::fromUnixMillis(-1).rfc3339(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::fromUnixMillis(1797740189500).rfc3339(), "2026-12-20T04:16:29.5Z");
  EXPECT_TRUE(Time::fromUnixMillis(-62135596800000).isZero());
}

TEST(Time, AddAndSince) {
  const Time t = Time::fromUnix(10, 100);
  struct Case {
    std::chrono::nanoseconds d;
    int64_t sec;
    int32_t nsec;
  };
  // Taking 200 ns from 10 s + 100 ns borrows a second: 9 s + 999999900 ns.
  const Case cases[] = {
      {0ns, 10, 100},  {1500ms, 11, 500000100}, {-200ns, 9, 999999900},
      {-11s, -1, 100}, {24h, 86410, 100},
  };
  for (const Case& c : cases) {
    Time u = t.add(c.d);
    EXPECT_EQ(u.unixSeconds(), c.sec) << c.d.count();
    EXPECT_EQ(u.nanos(), c.nsec) << c.d.count();
    EXPECT_EQ(u.since(t), c.d) << c.d.count();
    EXPECT_EQ(t.since(u), -c.d) << c.d.count();
  }
  EXPECT_TRUE(t.before(t.add(1ns)));
  EXPECT_TRUE(t.after(t.add(-1ns)));
  EXPECT_FALSE(t.before(t));
  EXPECT_TRUE(Time{}.before(Time::fromUnix(-62135596800, 1)));
}

TEST(Time, AddOfTheLongestDurationsDoesNotOverflow) {
  // A single 64-bit nanosecond count would overflow here, since about 1.8e18 plus the longest
  // duration of about 9.2e18 passes the limit. The full 999999999 ns also forces a carry into the
  // seconds.
  Time t = Time::fromUnix(1797740189, 999999999);
  Time later = t.add(std::chrono::nanoseconds::max());
  Time earlier = t.add(std::chrono::nanoseconds::min());
  EXPECT_TRUE(t.before(later));
  EXPECT_TRUE(earlier.before(t));
  EXPECT_EQ(later.since(t), std::chrono::nanoseconds::max());
}

TEST(Saturating, StopsAtTheEndsOfTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, sum, difference, product;
  };
  // Only the result that leaves the range is clamped. For kMin and -1 the difference kMin + 1 is
  // exact, but the product would be 2^63, one above kMax, so it stops at kMax.
  const Case cases[] = {
      {2, 3, 5, -1, 6},
      {-4, 5, 1, -9, -20},
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMin, 1, kMin + 1, kMin, kMin},
      {kMin, -1, kMin, kMin + 1, kMax},
      {999'999'999'999, 86'400'000, 1'000'086'399'999, 999'913'599'999, kMax},
      {-999'999'999'999, 86'400'000, -999'913'599'999, -1'000'086'399'999, kMin},
      {0, kMin, kMin, kMax, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturatingSub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    EXPECT_EQ(saturatingMul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
}

}  // namespace
}  // namespace lf

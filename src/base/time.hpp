#pragma once
// A point in time in UTC with nanosecond precision. The default value is the zero time
// (0001-01-01T00:00:00Z), which records use for "never" or "not yet".
// Plain value type; safe to copy between threads.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace lf {

class Time {
 public:
  Time() = default;
  static Time now();
  static Time fromUnixNanos(int64_t nanos);
  static Time fromUnixMillis(int64_t millis) {
    return fromUnix(millis / 1000, (millis % 1000) * 1000000);
  }
  static Time fromUnix(int64_t seconds, int64_t nanos = 0);

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t unixSeconds() const { return sec_; }
  int64_t unixMillis() const { return sec_ * 1000 + nsec_ / 1000000; }
  int32_t nanos() const { return nsec_; }

  Time add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds since(Time earlier) const;
  bool before(Time other) const { return *this < other; }
  bool after(Time other) const { return *this > other; }

  // RFC 3339 with fractional seconds when present, always in UTC ("Z").
  std::string rfc3339() const;
  // Accepts RFC 3339 with any fraction and offset.
  static std::optional<Time> parseRFC3339(std::string_view text);

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

// 64-bit arithmetic that stops at the ends of the range instead of overflowing: for times
// computed from numbers that someone configured or sent, however large.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

inline int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

inline int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                              : std::numeric_limits<int64_t>::min();
  }
  return out;
}

}  // namespace lf

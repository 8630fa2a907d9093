/*
 * Converts between clock readings, Unix counts and RFC 3339 text, using its own calendar
 * arithmetic instead of the C library's time functions. Values built from numbers or text go
 * through fromUnix, which brings the nanoseconds into 0 to 999999999. Text output and parsing rest
 * on the two day-count conversions, which are inverses of each other.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace lf {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and month lengths follow one formula.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For doe 135080: (135080 - 92 + 3 - 0) / 365 =
  // 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds towards minus infinity where plain division rounds towards zero: floorDiv(-1, 86400) is
// -1, so a moment before 1970 falls on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

unsigned daysInMonth(int y, int m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month must be 1 to 12, since it indexes the table; parseRFC3339 checks that first.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits, with no sign or space. On false, out may be untouched or hold a
// partial number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return fromUnixNanos(ns.count());
}

Time Time::fromUnixNanos(int64_t nanos) {
  return fromUnix(floorDiv(nanos, 1000000000), nanos - floorDiv(nanos, 1000000000) * 1000000000);
}

Time Time::fromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  // Carries whole seconds out of nanos in either direction: 0 s and -1 ns become -1 s and
  // 999999999 ns. Comparison goes by seconds and then nanoseconds, so it relies on this form.
  seconds += floorDiv(nanos, 1000000000);
  nanos -= floorDiv(nanos, 1000000000) * 1000000000;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::add(std::chrono::nanoseconds d) const {
  // Whole seconds and the rest apart, so the longest durations do not overflow the sum.
  return fromUnix(sec_ + d.count() / 1000000000,
                  static_cast<int64_t>(nsec_) + d.count() % 1000000000);
}

std::chrono::nanoseconds Time::since(Time earlier) const {
  // Saturates instead of overflowing: the zero time is far outside nanosecond range.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t seconds = sec_ - earlier.sec_;
  // The limit is one second short of the range, leaving room for the nanosecond difference added
  // below.
  if (seconds > kMaxSeconds) {
    return std::chrono::nanoseconds::max();
  }
  if (seconds < -kMaxSeconds) {
    return std::chrono::nanoseconds::min();
  }
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nsec_ - earlier.nsec_);
}

std::string Time::rfc3339() const {
  int64_t days = floorDiv(sec_, 86400);
  int64_t rest = sec_ - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rest / 3600,
                                (rest / 60) % 60, rest % 60);
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09}", nsec_);
    // Ends at a non-zero digit, because nsec_ is not 0 here: 500000000 is written as ".5".
    while (frac.back() == '0') {
      frac.pop_back();
    }
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::optional<Time> Time::parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test comes before the fixed positions are indexed; the order of these conditions
  // matters.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, mo) || h > 23 ||
      mi > 59 || se > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // After nine digits scale is 0, so further digits are read but add nothing; the fraction is
      // truncated, not rounded.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC: 12:00+02:00 is 10:00Z.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) {
    return std::nullopt;
  }
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  return fromUnix(secs, nanos);
}

}  // namespace lf

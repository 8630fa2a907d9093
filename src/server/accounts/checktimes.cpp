/*
 * Keeps the latest password-check durations in a ring: record overwrites the oldest once all 64
 * slots are filled, and sample draws only from slots already written.
 */
#include "server/accounts/checktimes.hpp"

#include <algorithm>

namespace lf {

CheckTimes::CheckTimes() : pick_(std::random_device{}()) {}

void CheckTimes::record(std::chrono::nanoseconds took) {
  MutexLock lock(mu_);
  times_[next_] = took;
  next_ = (next_ + 1) % kKept;
  count_ = std::min(count_ + 1, kKept);
}

std::optional<std::chrono::nanoseconds> CheckTimes::sample() {
  MutexLock lock(mu_);
  if (count_ == 0) {
    return std::nullopt;
  }
  return times_[std::uniform_int_distribution<size_t>(0, count_ - 1)(pick_)];
}

CheckTimes& checkTimes() {
  static CheckTimes times;
  return times;
}

}  // namespace lf

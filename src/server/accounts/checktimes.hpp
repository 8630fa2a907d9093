#pragma once
// How long recent password checks of sign-in took. A sign-in whose e-mail names no account with
// a password has no hash to check: it waits as long as one of these checks took instead, so its
// answer takes the time a wrong password's would while it costs no hashing thread (a flood of
// made-up e-mails then cannot crowd out the sign-ins of real accounts). One table serves the
// process, since the cost of a check is the machine's. Safe to use from any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>

#include "base/mutex.hpp"

namespace lf {

class CheckTimes {
 public:
  CheckTimes();
  void record(std::chrono::nanoseconds took) EXCLUDES(mu_);
  // One of the recent times, picked at random so the waits spread as the checks do; none
  // before any was recorded.
  std::optional<std::chrono::nanoseconds> sample() EXCLUDES(mu_);

 private:
  static constexpr size_t kKept = 64;
  Mutex mu_;
  std::array<std::chrono::nanoseconds, kKept> times_ GUARDED_BY(mu_){};
  size_t count_ GUARDED_BY(mu_) = 0;
  size_t next_ GUARDED_BY(mu_) = 0;
  std::minstd_rand pick_ GUARDED_BY(mu_);
};

// The table of this process.
CheckTimes& checkTimes();

}  // namespace lf

#pragma once
// How long a mutex keeps everyone else waiting. A probe thread takes the mutex over and over
// and keeps the longest wait for it: a request that needs the lock at the worst moment waits
// that long, so the figure is the longest hold by whatever else ran meanwhile (to within one
// probe step). Start it, run the work under test, then read the figure. One probe per mutex.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/mutex.hpp"

namespace lf::bench {

class MutexProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MutexProbe(Mutex& mu) : mu_(mu), thread_([this] { run(); }) {}
  ~MutexProbe() {
    stop_.store(true);
    thread_.join();
  }
  MutexProbe(const MutexProbe&) = delete;
  MutexProbe& operator=(const MutexProbe&) = delete;

  // The longest wait since the start or the last reset, a wait still going on included: a probe
  // that never got the lock would otherwise say nobody waited at all.
  std::chrono::nanoseconds longest() const {
    int64_t best = longest_.load();
    if (int64_t since = asking_.load(); since != 0) {
      best = std::max<int64_t>(best, Clock::now().time_since_epoch().count() - since);
    }
    return std::chrono::nanoseconds(best);
  }
  void reset() { longest_.store(0); }

 private:
  // Between two probes, so that the probe itself holds the lock for a negligible share.
  static constexpr auto kStep = std::chrono::microseconds(50);

  void run() {
    while (!stop_.load()) {
      Clock::time_point asked = Clock::now();
      asking_.store(asked.time_since_epoch().count());
      { MutexLock lock(mu_); }
      asking_.store(0);
      int64_t waited = std::chrono::nanoseconds(Clock::now() - asked).count();
      int64_t seen = longest_.load();
      while (waited > seen && !longest_.compare_exchange_weak(seen, waited)) {
      }
      std::this_thread::sleep_for(kStep);
    }
  }

  Mutex& mu_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_{0};
  std::atomic<int64_t> asking_{0};  // when the wait going on began; 0 between waits
  std::thread thread_;
};

}  // namespace lf::bench

#pragma once
// Wakes parked long-poll responses when the configuration version rises. `wake` may be called
// from any thread; each I/O thread keeps its own list of waiters and is told once per wake-up,
// so a change reaches thousands of waiters without a lock per waiter. At most one wake-up is
// out at a time: changes made meanwhile are folded into the next one, which carries the newest
// version and starts after a rest as long as the last one took, so a stream of changes costs
// the fleet a few answers a second rather than one per change.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.hpp"

namespace lf::http {

class WakeHub {
 public:
  WakeHub();
  ~WakeHub();
  WakeHub(const WakeHub&) = delete;
  WakeHub& operator=(const WakeHub&) = delete;

  // Wakes every waiter that has seen a version below `version`, now or, while a wake-up is
  // out, with the next one. Never waits for a wake-up.
  void wake(uint64_t version) EXCLUDES(mu_);
  // The highest version passed to wake so far.
  uint64_t latest() const { return latest_.load(std::memory_order_acquire); }
  // The highest version a wake-up has gone out for.
  uint64_t announced() const { return announced_.load(std::memory_order_acquire); }
  // What a poll may be answered with at once: `current`, unless changes wait for the next
  // wake-up; then the version announced last, so that a poll which has it parks until the
  // next wake-up rather than answering on its own.
  uint64_t tellable(uint64_t current) const;
  // Wake-ups started so far.
  uint64_t wakeUps() const { return wakeUps_.load(std::memory_order_acquire); }
  // Responses parked right now, over all I/O threads.
  size_t parked() const { return parked_.load(std::memory_order_acquire); }

  // Used by the HTTP server: one lane per I/O thread.
  struct Lane;
  Lane* addLane(void* ioContext) EXCLUDES(mu_);
  void removeLane(Lane* lane) EXCLUDES(mu_);

 private:
  void startLocked() REQUIRES(mu_);
  // A lane has answered every waiter of the wake-up out; after the last one, the next starts
  // when changes wait for it.
  void laneDone() EXCLUDES(mu_);

  std::atomic<uint64_t> latest_{0};
  std::atomic<uint64_t> announced_{0};
  std::atomic<uint64_t> wakeUps_{0};
  std::atomic<size_t> parked_{0};
  Mutex mu_;
  std::vector<std::unique_ptr<Lane>> lanes_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;  // a wake-up is out, or the next one rests before it
  size_t lanesLeft_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point startedAt_ GUARDED_BY(mu_);
  // Starts a folded wake-up when its time comes; on the first lane's context.
  struct Spacer;
  std::unique_ptr<Spacer> spacer_ GUARDED_BY(mu_);
};

}  // namespace lf::http

#pragma once
// Wakes parked long-poll responses when the configuration version rises. `wake` may be called
// from any thread; each I/O thread keeps its own list of waiters and is told once per wake,
// so a change reaches thousands of waiters without a lock per waiter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lf::http {

class WakeHub {
 public:
  WakeHub();
  ~WakeHub();
  WakeHub(const WakeHub&) = delete;
  WakeHub& operator=(const WakeHub&) = delete;

  // Wakes every waiter that has seen a version below `version`.
  void wake(uint64_t version);
  // The highest version announced so far.
  uint64_t latest() const { return latest_.load(std::memory_order_acquire); }
  // Responses parked right now, over all I/O threads.
  size_t parked() const { return parked_.load(std::memory_order_acquire); }

  // Used by the HTTP server: one lane per I/O thread.
  struct Lane;
  Lane* addLane(void* ioContext);
  void removeLane(Lane* lane);

 private:
  std::atomic<uint64_t> latest_{0};
  std::atomic<size_t> parked_{0};
  std::mutex mu_;  // guards lanes_
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace lf::http

#pragma once
// The background-work leader among replicas on one PostgreSQL database: whoever holds the
// database's advisory lock for that work leads. A thread of its own tries to take or keep the
// lock every `retry`, so when the leader dies (its session ends) another replica leads within
// about that time. leading() is safe from any thread.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/mutex.hpp"
#include "server/core/leadership.hpp"

namespace lf {

class PgLeader final : public Leadership {
 public:
  static constexpr std::chrono::milliseconds kDefaultRetry{1000};
  // The advisory lock of the background work, the same on every replica ("lfbgwork").
  static constexpr int64_t kLockKey = 0x6c66'6267'776f'726b;

  // Starts trying at once; `url` is the database's libpq address.
  explicit PgLeader(std::string url, std::chrono::milliseconds retry = kDefaultRetry);
  // Gives the lock up, so that another replica can lead at its next try.
  ~PgLeader() override;
  PgLeader(const PgLeader&) = delete;
  PgLeader& operator=(const PgLeader&) = delete;

  bool leading() const override { return leading_.load(); }

 private:
  void run(std::string url, std::chrono::milliseconds retry);

  std::atomic<bool> leading_{false};
  Mutex stopMu_;
  CondVar stopCv_;
  bool stopped_ GUARDED_BY(stopMu_) = false;
  std::thread thread_;
};

}  // namespace lf

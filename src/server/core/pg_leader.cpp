/*
 * Keeps one thread that retries a database advisory lock and publishes the outcome in an atomic
 * flag, so asking who leads never waits on the database.
 */
#include "server/core/pg_leader.hpp"

#include "base/log.hpp"
#include "base/loopstep.hpp"
#include "base/pg/advisory.hpp"

namespace lf {

// The thread is the last member declared, so the flag, mutex and condition variable exist before
// run uses them.
PgLeader::PgLeader(std::string url, std::chrono::milliseconds retry)
    : thread_([this, url = std::move(url), retry]() mutable { run(std::move(url), retry); }) {}

PgLeader::~PgLeader() {
  {
    MutexLock lock(stopMu_);
    stopped_ = true;
  }
  stopCv_.notifyAll();
  thread_.join();
}

void PgLeader::run(std::string url, std::chrono::milliseconds retry) {
  pg::AdvisoryRole role(std::move(url), kLockKey);
  bool unreachable = false;  // logged once until the database answers again
  MutexLock lock(stopMu_);
  while (!stopped_) {
    lock.unlock();
    runStep("background work leader", [&] {
      Result<bool> held = role.tryHold();
      if (!held && !unreachable) {
        logf("background work: cannot reach the database to take the lead: %v", held.error());
      }
      unreachable = !held;
      // An error counts as not leading.
      bool now = held.value_or(false);
      if (leading_.exchange(now) != now) {
        logf(now ? "background work: this replica now runs it"
                 : "background work: this replica no longer runs it");
      }
    });
    lock.lock();
    stopCv_.waitFor(stopMu_, retry, [this]() REQUIRES(stopMu_) { return stopped_; });
  }
  // The flag drops before the lock is released, so this replica stops claiming the lead before
  // another can take it.
  leading_.store(false);
  role.release();
}

}  // namespace lf

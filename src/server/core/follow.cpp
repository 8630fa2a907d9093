// Following the other replicas that write the same store: their changes come into this
// process's state, and its long-polls wake, at each nudge and on a timer.

#include "base/log.hpp"
#include "base/loopstep.hpp"
#include "server/core/server.hpp"
#include "server/core/write_lock.hpp"

namespace lf {

namespace {

// How long one wait for a nudge lasts, so that the loop sees Close in time.
constexpr auto kFollowWait = std::chrono::milliseconds(500);
// After the database could not be reached, the next try.
constexpr auto kFollowRetry = std::chrono::seconds(1);

}  // namespace

void Server::catchUpLocked() {
  int64_t before = st.Version;
  auto came = db_->catchUp(st);
  if (!came) {
    logf("configuration from other replicas: %v", came.error());
    return;
  }
  if (!*came) {
    return;
  }
  if (afterCatchUp) {
    afterCatchUp();
  }
  if (st.Version != before) {
    hub_.wake(static_cast<uint64_t>(st.Version));
  }
}

void Server::followOthers() {
  bool reachable = true;
  MutexLock lock(stopMu);
  while (!stopped) {
    lock.unlock();
    auto wait = kFollowWait;
    runStep("following the other replicas", [&] {
      auto due = db_->waitForOthers(kFollowWait);
      if (!due) {
        if (reachable) {
          logf("following the other replicas: %v; trying again", due.error());
        }
        reachable = false;
        wait = kFollowRetry;
        return;
      }
      if (!reachable) {
        logf("following the other replicas again");
        reachable = true;
      }
      wait = std::chrono::milliseconds(0);
      if (*due) {
        WriteLock write(*this);
      }
    });
    lock.lock();
    stopCv.waitFor(stopMu, wait, [this]() REQUIRES(stopMu) { return stopped; });
  }
}

}  // namespace lf

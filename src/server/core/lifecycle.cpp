// The server's life: the start-up steps of the core, change announcement, the long-poll wait,
// saving, the housekeeping loop and shutdown.

#include <thread>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/loopstep.hpp"
#include "base/resolve.hpp"
#include "server/core/leadership.hpp"
#include "server/core/server.hpp"
#include "server/core/write_lock.hpp"

namespace lf {

namespace {

constexpr auto kHousekeepingInterval = std::chrono::hours(1);
constexpr int64_t kDefaultAccessDays = 30;
constexpr int64_t kAuditDays = 365;
// Deliveries wait on receivers for up to their time-out, so several run at once, and no one
// organization's stalled receivers may take every thread.
constexpr http::WorkPool::Limits kDeliveryLimits{
    .threads = 16, .queue = 4096, .perClientRunning = 8, .perClientQueued = 1024};
// The seen writer wakes this often, and checkpoints the database's log after its writes. Each of
// its batches holds the store's lock for a moment, and it pauses between them, so that after a
// change has woken every agent their rows are written beside the saves, reports and answers that
// follow, not in front of them.
constexpr auto kSeenInterval = std::chrono::seconds(1);
constexpr size_t kSeenBatch = 128;
constexpr auto kSeenPause = std::chrono::milliseconds(2);

}  // namespace

// Loads the stored state (or the legacy files into an empty store) and applies the options.
Status Server::loadState() {
  // The turn from the load on: the first saves start from what was loaded.
  WriteTurn turn(*db_);
  MutexLock lock(mu);
  auto found = db_->load(st);
  if (!found) {
    return fail(found.error());
  }
  if (!*found) {
    if (auto imported = migrateLegacy(); !imported) {
      return imported;
    }
  }
  if (!opts.DashboardURL.empty()) {
    std::string url = opts.DashboardURL;
    while (!url.empty() && url.back() == '/') {
      url.pop_back();
    }
    st.Settings.DashboardURL = url;
  }
  return {};
}

// The start-up steps after the first administrator, ending with the first save.
Status Server::finishStart() {
  WriteLock lock(*this);
  if (!opts.SelfDomain.empty() && opts.SelfTunnel.empty()) {
    opts.SelfTunnel = opts.SelfDomain + ":51820";
  }
  finishSelfUpdateLog();
  if (auto made = ensureSelfEdge(); !made) {
    return made;
  }
  return save();
}

void Server::Close() {
  // Outside the once: an update task that closes the server before restarting must not wait
  // for a Close on another thread that is waiting for that task.
  tasks_.stopAll();
  std::call_once(once, [this] {
    {
      MutexLock lock(stopMu);
      stopped = true;
    }
    stopCv.notifyAll();
    for (auto& t : loops) {
      t.join();
    }
    background_->stop();
    if (deliveries_) {
      deliveries_->stop();
    }
    lookups_->stop();
    writeSeen();
    db_->close();
  });
}

Status Server::bump() {
  ++st.Version;
  if (auto saved = save(); !saved) {
    return saved;  // nothing changed after all, so nobody is woken
  }
  hub_.wake(static_cast<uint64_t>(st.Version));
  return {};
}

Status Server::bumpTouched() {
  ++st.Version;
  if (auto saved = saveTouched(); !saved) {
    return saved;
  }
  hub_.wake(static_cast<uint64_t>(st.Version));
  return {};
}

// A change is kept only once it is on disk: when the write fails, the state goes back to what
// was last written, so what the caller refuses never shows up later.
Status Server::save() {
  auto result = db_->persist(st);
  // Written, or put back to what was written: either way nothing differs any more.
  touched.clear();
  if (!result) {
    logf("save: %v", result.error());
    db_->revert(st);
  }
  return result;
}

Status Server::saveTouched() {
  auto result = db_->persistTouched(st, touched);
  touched.clear();
  if (!result) {
    logf("save: %v", result.error());
    db_->revert(st);
  }
  return result;
}

void Server::wait(http::Response& res, int64_t since,
                  std::function<void(http::Response&, bool changed)> then) {
  // Always parked, so `then` runs on the I/O thread after the handler has released mu. A poll
  // that has the version of the wake-up out waits for the next one, as the fleet does.
  auto told = static_cast<int64_t>(hub_.tellable(static_cast<uint64_t>(st.Version)));
  if (told > since) {
    res.park(http::Parked{&hub_, 0, std::chrono::milliseconds(0),
                          [then = std::move(then)](http::Response& r, bool) { then(r, true); }});
    return;
  }
  res.park(http::Parked{&hub_, static_cast<uint64_t>(told), opts.PollWait, std::move(then)});
}

void Server::delayReply(http::Response& res, std::chrono::milliseconds delay,
                        std::function<void(http::Response&)> reply) {
  // A park that no version can wake: it ends when the delay is over.
  res.park(http::Parked{&hub_, std::numeric_limits<uint64_t>::max(), delay,
                        [reply = std::move(reply)](http::Response& r, bool) { reply(r); }});
}

void Server::runInBackground(std::string_view what, http::WorkPool::Job job) {
  if (background_->submit("", std::move(job)) != http::WorkPool::Admit::Accepted) {
    logf("%s: dropped, too many background tasks waiting", what);
  }
}

Result<std::vector<IPAddr>> Server::lookUp(const std::string& host,
                                           std::chrono::milliseconds timeout) {
  return lf::resolveHost(host, timeout, *lookups_);
}

void Server::audit(std::string_view orgID, std::string_view actor, std::string_view action,
                   std::string_view detail) {
  events_->addAudit(Time::now(), orgID, actor, action, detail);
}

bool Server::leads() const { return opts.Leader == nullptr || opts.Leader->leading(); }

void Server::startLoops() {
  deliveries_ = std::make_unique<http::WorkPool>(kDeliveryLimits);
  loops.emplace_back([this] { housekeeping(); });
  loops.emplace_back([this] { exposeLoop(); });
  loops.emplace_back([this] { alertLoop(); });
  loops.emplace_back([this] { vintrelLoop(); });
  loops.emplace_back([this] { seenWriter(); });
  if (db_->shared()) {
    loops.emplace_back([this] { followOthers(); });
  }
}

void Server::writeSeen() {
  SeenBatch all;
  {
    MutexLock lock(mu);
    all = seen.takeAll();
  }
  // Replicas share last contact through the agent presence alone: a row written from this
  // replica's copy may be stale, and each batch would be a commit every replica follows.
  if (db_->shared()) {
    return;
  }
  all.keepNewest();
  db_->orderByPlace(all);
  for (size_t from = 0; from < all.size(); from += kSeenBatch) {
    if (from != 0) {
      std::this_thread::sleep_for(kSeenPause);
    }
    if (auto written = db_->persistSeen(all.slice(from, kSeenBatch)); !written) {
      logf("save of the agents' last-seen times: %v", written.error());
      MutexLock lock(mu);
      seen.putBack(all.slice(from, all.size()));
      return;
    }
  }
}

void Server::seenWriter() {
  MutexLock lock(stopMu);
  while (!stopped) {
    stopCv.waitFor(stopMu, kSeenInterval, [this]() REQUIRES(stopMu) { return stopped; });
    if (stopped) {
      return;
    }
    lock.unlock();
    runStep("save of the agents' last-seen times", [this] {
      writeSeen();
      db_->checkpoint();
    });
    lock.lock();
  }
}

void Server::housekeeping() {
  int64_t accessDays = opts.LogRetentionDays > 0 ? opts.LogRetentionDays : kDefaultAccessDays;
  MutexLock lock(stopMu);
  while (!stopped) {
    lock.unlock();
    runStep("housekeeping", [this, accessDays] {
      if (!leads()) {
        return;
      }
      auto stopping = [this] {
        MutexLock stopLock(stopMu);
        return stopped;
      };
      // The store's own purge also drops its old records of removals.
      db_->purge(accessDays, kAuditDays, stopping);
      if (ownEvents_) {
        ownEvents_->purge(accessDays, kAuditDays, stopping);
      }
    });
    lock.lock();
    stopCv.waitFor(stopMu, kHousekeepingInterval, [this]() REQUIRES(stopMu) { return stopped; });
  }
}

}  // namespace lf

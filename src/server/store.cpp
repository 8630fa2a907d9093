// The server's life: start-up in a fixed order, change announcement, the long-poll wait,
// saving, the housekeeping loop and shutdown.

#include <sys/stat.h>

#include <filesystem>

#include "base/format.hpp"
#include "base/log.hpp"
#include "server/sealing.hpp"
#include "server/server.hpp"

namespace lf {

namespace {

constexpr auto kHousekeepingInterval = std::chrono::hours(1);
constexpr int64_t kDefaultAccessDays = 30;
constexpr int64_t kAuditDays = 365;

// An existing directory is no error for create_directories, so a restart passes here too, and the
// mode is set again on each start.
Status makeDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail(format("create %s: %s", dir, ec.message()));
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

Server::Server(std::string dir, Options options, std::unique_ptr<DB> db)
    : dir_(std::move(dir)), opts(std::move(options)), db_(std::move(db)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::New(const std::string& dir, Options options) {
  if (auto st = makeDataDir(dir); !st) {
    return fail(st.error());
  }
  auto box = masterBox(dir, options.MasterKey);
  if (!box) {
    return fail(box.error());
  }
  auto db = DB::openDB((std::filesystem::path(dir) / "lanterfell.db").string(), std::move(*box));
  if (!db) {
    return fail(db.error());
  }
  std::unique_ptr<Server> s(new Server(dir, std::move(options), std::move(*db)));
  // From here a failure closes the database through the server's destructor.
  std::lock_guard lock(s->mu);
  // The bool tells whether a stored configuration was found; when it is false, the state comes
  // from migrateLegacy instead.
  auto found = s->db_->load(s->st);
  if (!found) {
    return fail(found.error());
  }
  if (!*found) {
    if (auto st = s->migrateLegacy(); !st) {
      return fail(st.error());
    }
  }
  // A URL given in the options replaces the stored one, and an empty option leaves the stored one
  // alone. Trailing slashes all go, so "host/app//" is kept as "host/app".
  if (!s->opts.DashboardURL.empty()) {
    std::string url = s->opts.DashboardURL;
    while (!url.empty() && url.back() == '/') {
      url.pop_back();
    }
    s->st.Settings.DashboardURL = url;
  }
  s->backfillTunnelIPs();
  if (auto st = s->createFirstAdminFromOptions(); !st) {
    return fail(st.error());
  }
  if (!s->opts.SelfDomain.empty() && s->opts.SelfTunnel.empty()) {
    s->opts.SelfTunnel = s->opts.SelfDomain + ":51820";
  }
  s->finishSelfUpdateLog();
  if (auto st = s->ensureSelfEdge(); !st) {
    return fail(st.error());
  }
  // One save covers what the steps above changed in st, and a failure ends the start before a
  // thread exists.
  if (auto st = s->save(); !st) {
    return fail(st.error());
  }
  s->loadAlerts();
  // Started last, so the error returns above leave no thread to join. The caller's lock on mu
  // lasts until New returns, so the first pruning of limits waits for it.
  s->startLoops();
  return s;
}

void Server::Close() {
  // The once flag lets the destructor run after an explicit Close. Loops are joined before the
  // database closes because housekeeping still uses db_. A loop thread must not call this, as it
  // would join itself.
  std::call_once(once, [this] {
    {
      std::lock_guard lock(stopMu);
      stopped = true;
    }
    stopCv.notify_all();
    for (auto& t : loops) {
      t.join();
    }
    db_->close();
  });
}

void Server::bump() {
  // The version rises before the save so that the stored number is the new one. A failed save is
  // logged in save() and does not hold back the wake, since the state in memory has already
  // changed.
  ++st.Version;
  (void)save();
  hub_.wake(static_cast<uint64_t>(st.Version));
}

Status Server::save() {
  auto result = db_->persist(st);
  if (!result) {
    logf("save: %v", result.error());
  }
  return result;
}

void Server::wait(http::Response& res, int64_t since,
                  std::function<void(http::Response&, bool changed)> then) {
  // Called with mu held by the handler; the wait itself runs unlocked on the I/O thread.
  if (st.Version > since) {
    then(res, true);
    return;
  }
  // Parks on the current version, not on since, which may be higher: with Version 8, since 7 is
  // answered at once, while since 8 or 12 parks at 8. Holding mu keeps a bump from slipping in
  // between the comparison and this line.
  res.park(http::Parked{&hub_, static_cast<uint64_t>(st.Version), opts.PollWait,
                        std::move(then)});
}

void Server::audit(std::string_view orgID, std::string_view actor, std::string_view action,
                   std::string_view detail) {
  db_->addAudit(Time::now(), orgID, actor, action, detail);
}

void Server::startLoops() {
  loops.emplace_back([this] { housekeeping(); });
}

void Server::housekeeping() {
  int64_t accessDays = opts.LogRetentionDays > 0 ? opts.LogRetentionDays : kDefaultAccessDays;
  std::unique_lock lock(stopMu);
  while (!stopped) {
    // stopMu is free during the work, so Close can set stopped while a purge runs. The purge also
    // runs without mu, which is taken just for the limits. The first round comes right at
    // start-up, and the predicate below ends the hourly wait as soon as stopped is set.
    lock.unlock();
    db_->purge(accessDays, kAuditDays);
    {
      std::lock_guard stateLock(mu);
      pruneLimitsLocked(kHousekeepingInterval);
    }
    lock.lock();
    stopCv.wait_for(lock, kHousekeepingInterval, [this] { return stopped; });
  }
}

}  // namespace lf

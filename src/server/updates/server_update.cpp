/*
 * Drives the selfupdate library for the server's own program, from a periodic background task and
 * from administration routes. Both build a Config from the server's options and give it a restart
 * hook that closes the server before the new program takes over. An update requested through the
 * route must pass its preconditions, claims the single running slot with beginSelfUpdate and
 * continues in a background task after the reply. getUpdateStatus shows the notes that task
 * leaves; the periodic one reports through the log function instead.
 */
#include "server/updates/server_update.hpp"

#include "base/log.hpp"
#include "base/loopstep.hpp"
#include "server/http/reply.hpp"
#include "server/updates/selfupdate_record.hpp"

namespace lf {

namespace {

constexpr std::string_view kDefaultOwner = "Tarquel";
constexpr auto kCheckTimeout = std::chrono::seconds(20);
constexpr auto kApplyTimeout = std::chrono::minutes(10);

struct UpdateCheck {
  std::string Current;
  bool AutoUpdate = false;
  Time Checked;
  std::string Latest;
  bool Newer = false;
  // Set only when the lookup failed; an empty one is left out of the reply.
  std::string Error;
};

constexpr auto fieldsOf(const UpdateCheck*) {
  using json::field;
  return std::tuple{field("current", &UpdateCheck::Current),
                    field("autoUpdate", &UpdateCheck::AutoUpdate),
                    field("checked", &UpdateCheck::Checked),
                    field("latest", &UpdateCheck::Latest),
                    field("newer", &UpdateCheck::Newer),
                    field("error", &UpdateCheck::Error, json::omitEmpty)};
}

struct Started {
  bool Started = true;
};
constexpr auto fieldsOf(const Started*) {
  return std::tuple{json::field("started", &Started::Started)};
}

// The in-place restart after the server is closed: the tests' hook, or exec.
Status restartInto(const Server& srv, const std::string& path) {
  return srv.opts.UpdateRestart ? srv.opts.UpdateRestart(path) : selfupdate::Restart(path);
}

// The deadline is fixed at the moment of this call and on the steady clock, so changes to the
// system time do not move it.
selfupdate::Context until(std::stop_token stop, std::chrono::steady_clock::duration limit) {
  return selfupdate::Context{std::move(stop), std::chrono::steady_clock::now() + limit};
}

}  // namespace

selfupdate::Config updateConfig(const Server& srv, const std::string& app,
                                const std::string& current) {
  selfupdate::Config cfg;
  cfg.Server = srv.opts.UpdateServer;
  const std::string& repo = srv.opts.UpdateRepo;
  // Just the owner part of UpdateRepo is used, since the program's name supplies the repository:
  // "someone/tools" with app "pellix" gives "someone/pellix". Without a slash, find returns npos
  // and the whole value is the owner.
  std::string owner = repo.empty() ? std::string(kDefaultOwner) : repo.substr(0, repo.find('/'));
  cfg.Repo = owner + "/" + app;
  cfg.App = app;
  cfg.Current = current;
  return cfg;
}

// Replicas that share a database would each replace themselves at their own time, some
// running a newer schema than others.
constexpr std::string_view kReplicasUpdateByHand =
    "the server does not update itself while it runs as one of several replicas on a shared "
    "database (LANTERFELL_DATABASE_URL): update each replica with its package manager";

bool requireReleaseServer(const Server& srv, http::Response& res) {
  if (srv.opts.UpdateServer.empty()) {
    fail(res, 400, "no release server is configured: set LANTERFELL_UPDATE_SERVER");
    return false;
  }
  return true;
}

void Server::startAutoUpdate() {
  if (!opts.AutoUpdate) {
    return;
  }
  if (!opts.DatabaseURL.empty()) {
    logf("auto-update: off, %s", kReplicasUpdateByHand);
    return;
  }
  if (opts.UpdateServer.empty()) {
    logf(
        "auto-update: no release server is configured (set LANTERFELL_UPDATE_SERVER), so "
        "updates are off");
    return;
  }
  selfupdate::Config cfg = updateConfig(*this, "lanterfell", opts.Version);
  cfg.ExePath = opts.UpdateExePath;
  cfg.Logf = [](const std::string& line) { logLine(line); };
  // Calls leads() each time it is asked, so a change after startup counts.
  cfg.Due = [this] { return leads(); };
  cfg.Restart = [this](const std::string& path) {
    // Close has to come first: a successful exec replaces the process without running destructors,
    // so nothing could be closed afterwards.
    Close();
    return restartInto(*this, path);
  };
  // The task's copy of cfg holds hooks that capture this, so the server must outlive the task.
  tasks_.start([cfg](std::stop_token stop) { selfupdate::Run({std::move(stop), {}}, cfg); });
}

void getUpdateCheck(Server& srv, http::Request&, http::Response& res, const principal&) {
  if (!requireReleaseServer(srv, res)) {
    return;
  }
  selfupdate::Config cfg = updateConfig(srv, "lanterfell", srv.opts.Version);
  // Runs within the request under a 20 second deadline, with an empty stop token that can never
  // ask for a stop. A failed lookup still answers 200, so the current version and the auto-update
  // setting are shown along with the error.
  auto latest = selfupdate::Check(until({}, kCheckTimeout), cfg);
  UpdateCheck out{srv.opts.Version, srv.opts.AutoUpdate, Time::now(), "", false, ""};
  if (latest) {
    out.Latest = latest->Tag;
    out.Newer = latest->Newer;
  } else {
    out.Error = latest.error().message();
  }
  writeJSON(res, 200, out);
}

void postUpdateApply(Server& srv, http::Request&, http::Response& res, const principal& p) {
  if (!srv.opts.DatabaseURL.empty()) {
    fail(res, 400, std::string(kReplicasUpdateByHand));
    return;
  }
  if (!srv.opts.AutoUpdate) {
    fail(res, 400,
         "auto-update is off: set LANTERFELL_AUTO_UPDATE=1 and restart Lanterfell, or update it "
         "by hand");
    return;
  }
  if (!requireReleaseServer(srv, res)) {
    return;
  }
  // Comes after the other refusals because it wipes the previous record. From here on the slot is
  // held, and a path that does not end in a restart must call endSelfUpdate.
  if (!beginSelfUpdate(srv)) {
    fail(res, 409, "an update is already running");
    return;
  }
  selfupdate::Config cfg = updateConfig(srv, "lanterfell", srv.opts.Version);
  cfg.ExePath = srv.opts.UpdateExePath;
  cfg.Logf = [](const std::string& line) { logLine(line); };
  cfg.Progress = [&srv](const selfupdate::Event& e) { selfNote(srv, e.Stage, e.Pct, e.Line); };
  cfg.Restart = [&srv](const std::string& path) {
    // Noted before Close so that it reaches the log file while this process still runs;
    // finishSelfUpdateLog looks for "restarting" in the last line at the next start.
    selfNote(srv, "restarting", 100, "Closing the database and restarting");
    srv.Close();
    return restartInto(srv, path);
  };
  // Written before the task starts, so it is the first line of the new record.
  selfNote(srv, "starting", 0, "Update requested by " + p.User.Email);
  srv.audit("", p.User.Email, "server.update", "");
  bool started = srv.tasks().start([&srv, cfg](std::stop_token stop) {
    runStep("server update",
            [&] { selfupdate::CheckOnce(until(std::move(stop), kApplyTimeout), cfg); });
    // Reached when CheckOnce comes back, for instance without an update to install. After a
    // successful exec this line never runs, and the new process begins with running false.
    endSelfUpdate(srv);
  });
  // No task exists to free the slot, so it is freed here; otherwise later requests would get 409.
  if (!started) {
    endSelfUpdate(srv);
    fail(res, 503, "the server is shutting down");
    return;
  }
  writeJSON(res, 200, Started{});
}

void getUpdateStatus(Server& srv, http::Request&, http::Response& res, const principal&) {
  writeJSON(res, 200, selfUpdateStatus(srv));
}

}  // namespace lf

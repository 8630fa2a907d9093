// The lanterfell executable: reads the settings file and flags, handles the one-shot modes,
// builds the server and serves HTTP until the listener fails or a stop signal arrives.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "base/hostport.hpp"
#include "base/http/server.hpp"
#include "base/log.hpp"
#include "base/sqlite/backup.hpp"
#include "cmd/lanterfell/environment.hpp"
#include "lib/dotenv/dotenv.hpp"
#include "lib/secretbox/secretbox.hpp"
#include "server/routes.hpp"
#include "server/store/datadir.hpp"

namespace {

using lf::format;
using lf::cmd::env;
using lf::cmd::envInt;
using lf::cmd::envOr;

// Works on the raw arguments because it runs before any flag is defined: the defaults in
// defineFlags read the environment, so the settings have to be dealt with first.
void loadSettingsFile(const std::vector<std::string>& args) {
  std::string path = lf::dotenv::ArgPath(args, ".env");
  std::vector<std::string> paths{path};
  lf::dotenv::LoadResult loaded = lf::dotenv::Load(paths);
  if (loaded.error) {
    lf::fatal(format("read %s: %v", path, *loaded.error));
  }
  if (!loaded.path.empty()) {
    lf::logf("loaded settings from %s", loaded.path);
  }
}

struct Flags {
  std::string* listen;
  std::string* data;
  std::string* url;
  std::string* backup;
  bool* genkey;
  bool* autoUpdate;
  bool* version;
};

Flags defineFlags(lf::FlagSet& fs) {
  Flags f{};
  f.listen =
      fs.text("listen", envOr("LANTERFELL_LISTEN", ":8080"), "address for the web UI and API");
  f.data =
      fs.text("data", envOr("LANTERFELL_DATA", "./lanterfell-data"), "directory for the database");
  f.url = fs.text("url", env("LANTERFELL_URL"),
                  "public URL people reach lanterfell at (used for login redirects and SSO); can "
                  "also be set in Settings");
  fs.text("env", ".env", "file to read secrets and settings from");
  f.backup = fs.text("backup", "",
                     "write a consistent copy of the database in -data to this file and exit; "
                     "the server may keep running");
  f.genkey = fs.boolean("genkey", false, "print a new random LANTERFELL_MASTER_KEY and exit");
  f.autoUpdate = fs.boolean("auto-update", env("LANTERFELL_AUTO_UPDATE") == "1",
                            "check for new releases every few hours and update and restart by "
                            "itself (Linux and macOS)");
  f.version = fs.boolean("version", false, "print the version and exit");
  return f;
}

lf::Options optionsFrom(const Flags& f) {
  lf::Options o;
  o.AdminEmail = env("LANTERFELL_ADMIN_EMAIL");
  o.AdminPassword = env("LANTERFELL_ADMIN_PASSWORD");
  o.MasterKey = env("LANTERFELL_MASTER_KEY");
  o.DatabaseURL = env("LANTERFELL_DATABASE_URL");
  o.MetricsToken = env("LANTERFELL_METRICS_TOKEN");
  o.SelfDomain = env("LANTERFELL_SELF_DOMAIN");
  o.SelfTunnel = env("LANTERFELL_SELF_TUNNEL");
  o.LogRetentionDays = envInt("LANTERFELL_LOG_DAYS");
  // Capped at a day, so that no value overflows the interval; 0 or none: the default.
  o.AlertInterval =
      std::chrono::seconds(std::clamp<int64_t>(envInt("LANTERFELL_ALERT_SECONDS"), 0, 86400));
  o.DashboardURL = *f.url;
  o.SelfTarget = lf::localAddr(*f.listen);
  o.Version = LF_VERSION;
  o.AutoUpdate = *f.autoUpdate;
  o.UpdateServer = env("LANTERFELL_UPDATE_SERVER");
  o.UpdateRepo = env("LANTERFELL_UPDATE_REPO");
  return o;
}

// A fleet behind one address (a NAT, a test on loopback) may need more connections per client
// address than the default allows.
lf::http::ServerOptions httpOptions() {
  lf::http::ServerOptions o;
  if (int64_t n = envInt("LANTERFELL_CONNS_PER_CLIENT"); n > 0) {
    o.connectionsPerClient = static_cast<size_t>(n);
  }
  return o;
}

// Every waiting agent holds a socket: take the whole open-files allowance the system grants,
// not just the customary soft limit.
void raiseOpenFileLimit() {
  rlimit lim{};
  // Nothing to do when the soft limit already equals the hard one. Otherwise a soft limit of 1024
  // under a hard limit of 4096 becomes 4096, which needs no privilege.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) {
    return;
  }
  rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  // A refusal is only logged; the server then runs with the old limit.
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    lf::logf("open-files limit stays at %d: %s", static_cast<uint64_t>(was), std::strerror(errno));
  }
}

// Blocks SIGINT and SIGTERM; threads started afterwards inherit the mask, so only the watcher
// below ever sees them.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Changes the mask of the calling thread only, so threads that are already running would keep
  // the signals unblocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Stops the HTTP server when a stop signal arrives, so the entry point returns and closes the
// database cleanly.
void watchStopSignals(sigset_t set, lf::http::HttpServer& http) {
  // The set is copied because the parameter is gone once this function returns, while the detached
  // thread is still waiting.
  std::thread([set, &http] {
    int sig = 0;
    // sigwait needs the signals blocked beforehand; otherwise their default action would end the
    // process. As this is an ordinary thread and not a signal handler, it may call functions that
    // take locks.
    sigwait(&set, &sig);
    http.stop();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  loadSettingsFile(args);

  lf::FlagSet fs("lanterfell");
  Flags flags = defineFlags(fs);
  if (auto st = fs.parse(args); !st) {
    if (st.error().is(lf::kHelpRequested)) {
      std::cerr << fs.usage() << lf::cmd::environmentUsage();
      return 0;
    }
    std::cerr << st.error().message() << "\n" << fs.usage();
    return 2;
  }
  if (*flags.version) {
    std::cout << "lanterfell " << LF_VERSION << "\n";
    return 0;
  }
  if (*flags.genkey) {
    std::cout << lf::secretbox::GenerateKey() << "\n";
    return 0;
  }

  if (!flags.backup->empty()) {
    std::string db = (std::filesystem::path(*flags.data) / "lanterfell.db").string();
    if (auto st = lf::sqlite::backupDatabase(db, *flags.backup); !st) {
      lf::fatal(format("backup: %v", st.error()));
    }
    lf::logf("backed up %s to %s", db, *flags.backup);
    // A data directory that no server of this version has opened keeps its events in the
    // configuration file, copied above.
    std::string events = lf::eventsFileOf(db);
    if (std::filesystem::exists(events)) {
      std::string copy = lf::eventsFileOf(*flags.backup);
      if (auto st = lf::sqlite::backupDatabase(events, copy); !st) {
        lf::fatal(format("backup: %v", st.error()));
      }
      lf::logf("backed up %s to %s", events, copy);
    }
    return 0;
  }

  raiseOpenFileLimit();
  sigset_t stopSignals = blockStopSignals();
  auto server = lf::Server::New(*flags.data, optionsFrom(flags));
  if (!server) {
    lf::fatal(server.error().message());
  }
  lf::http::HttpServer http(lf::routerFor(**server, lf::routes(**server)), (*server)->hub(),
                            httpOptions());
  watchStopSignals(stopSignals, http);

  lf::logf("lanterfell %s listening on %s (open it in a browser to finish setup)", LF_VERSION,
           *flags.listen);
  if (auto port = http.listen(*flags.listen); !port) {
    lf::fatal(port.error().message());
  }
  http.start();
  if (auto st = http.wait(); !st) {
    lf::fatal(st.error().message());
  }
  http.stop();
  (*server)->Close();
  return 0;
}

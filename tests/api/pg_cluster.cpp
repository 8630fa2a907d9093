#include "api/pg_cluster.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "api/harness.hpp"
#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/pg/pg.hpp"

namespace lf::test {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kBin = "/usr/lib/postgresql/15/bin/";

// Under root, the user the cluster runs as; nullptr when the tests run as an ordinary user.
const passwd* clusterUser() { return geteuid() == 0 ? getpwnam("postgres") : nullptr; }

// Starts the program with its arguments, as the cluster's user, its output into `log`.
Result<pid_t> spawn(const std::vector<std::string>& args, const std::string& log) {
  const passwd* user = clusterUser();
  if (geteuid() == 0 && user == nullptr) {
    return fail(
        "PostgreSQL cannot run as root and there is no user \"postgres\"; run "
        "scripts/install-deps");
  }
  pid_t pid = fork();
  if (pid < 0) {
    return fail("fork failed");
  }
  if (pid == 0) {
    if (user != nullptr &&
        (setgid(user->pw_gid) != 0 || setgroups(0, nullptr) != 0 || setuid(user->pw_uid) != 0)) {
      _exit(126);
    }
    // A test process that is killed takes its cluster with it; set after the change of user,
    // which clears it.
    prctl(PR_SET_PDEATHSIG, SIGINT);
    FILE* out = std::fopen(log.c_str(), "a");
    if (out != nullptr) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

Result<PgCluster*> PgCluster::shared() {
  static std::unique_ptr<PgCluster> cluster;
  static Status started = [] {
    cluster.reset(new PgCluster());
    return cluster->start();
  }();
  if (!started) {
    return fail(started.error());
  }
  return cluster.get();
}

Status PgCluster::start() {
  dir_ = (fs::temp_directory_path() / ("lanterfell-pg-" + randHex(8))).string();
  fs::create_directories(dir_ + "/data");
  if (const passwd* user = clusterUser()) {
    for (const std::string& p : {dir_, dir_ + "/data"}) {
      if (chown(p.c_str(), user->pw_uid, user->pw_gid) != 0) {
        return fail("cannot hand " + p + " to the user postgres");
      }
    }
  }
  const std::string log = dir_ + "/log";
  auto init = spawn({std::string(kBin) + "initdb", "-D", dir_ + "/data", "-U", "postgres", "-A",
                     "trust", "-E", "UTF8", "--no-sync", "--no-instructions"},
                    log);
  if (!init) {
    return fail(init.error());
  }
  int status = 0;
  waitpid(*init, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("initdb failed: " + tail(log));
  }
  port_ = freePort();
  auto server = spawn({std::string(kBin) + "postgres", "-D", dir_ + "/data", "-k", dir_, "-p",
                       std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off",
                       "-c", "max_connections=100"},
                      log);
  if (!server) {
    return fail(server.error());
  }
  pid_ = *server;
  for (int i = 0; i < 400; ++i) {
    if (pg::Conn::open(url())) {
      return {};
    }
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail("PostgreSQL stopped at start: " + tail(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("PostgreSQL did not accept connections within 20 s: " + tail(log));
}

PgCluster::~PgCluster() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);  // fast shutdown: ends every session
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string PgCluster::url(const std::string& database) const {
  return format("postgres://postgres@127.0.0.1:%d/%s", port_, database);
}

Result<std::string> PgCluster::newDatabase() {
  auto cluster = shared();
  if (!cluster) {
    return fail(cluster.error());
  }
  return (*cluster)->freshDatabase();
}

Result<std::string> PgCluster::freshDatabase() {
  auto admin = pg::Conn::open(url());
  if (!admin) {
    return fail(admin.error());
  }
  std::string name = format("t%d_%s", ++databases_, randHex(4));
  if (auto st = admin->script("CREATE DATABASE " + pg::quoteName(name)); !st) {
    return fail(st.error());
  }
  return url(name);
}

}  // namespace lf::test

/*
 * Launches the server executable through taskset with fork and exec, then probes it over HTTP
 * until it answers, and reads its memory, CPU time and descriptor count from /proc under its pid.
 * What the child needs is built in the parent before the fork, so the child only sets itself up
 * and execs. The object that start() returns owns the child, and its destructor ends it through
 * stop(). pid_ ties these together: it turns to -1 once the child has been reaped, and stop() then
 * does nothing.
 */
#include "agents/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "standins/client.hpp"

namespace lf::bench {

// The address keeps port 0, so bind lets the kernel pick an unused port; getsockname then writes
// that pick back into it.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Scratch::Scratch(const std::string& what)
    : path(std::filesystem::temp_directory_path() /
           ("lanterfell-bench-" + what + "-" + randHex(6))) {
  std::filesystem::create_directories(path);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

// Everything the child needs, made before the fork: after it only async-signal-safe calls.
struct Exec {
  std::vector<std::string> args, env;
  // These point into the strings of args and env, which must not change or move once the pointers
  // are taken.
  std::vector<char*> argv, envp;
  int log = -1;

  Exec(const Launch& l, uint16_t port) {
    // taskset sets the cores and then execs the rest of the line in its own place, so the forked
    // pid becomes that of the wrapper or the server.
    args = {"taskset", "-c", l.cores};
    args.insert(args.end(), l.wrapper.begin(), l.wrapper.end());
    args.insert(args.end(), {l.binary, "-listen", "127.0.0.1:" + std::to_string(port), "-data",
                             l.dataDir, "-env", l.dataDir + "/no-settings.env"});
    // Every agent of the fleet connects from 127.0.0.1.
    env = {"LANTERFELL_MASTER_KEY=" + l.masterKey, "LANTERFELL_CONNS_PER_CLIENT=1000000",
           "PATH=/usr/bin:/bin", "HOME=/tmp"};
    if (!l.databaseURL.empty()) {
      env.push_back("LANTERFELL_DATABASE_URL=" + l.databaseURL);
    }
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // The close-on-exec flag drops this descriptor at exec, while the dup2 copies made in run()
    // don't inherit the flag and stay open as the server's output and error.
    log = ::open(l.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~Exec() { ::close(log); }

  [[noreturn]] void run() const {
    // The server goes when the benchmark does, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvpe("taskset", argv.data(), envp.data());
    ::_exit(127);
  }
};

// A failed connection and any status but 200 both count as not ready yet.
bool answers(const std::string& url) {
  standins::Client client;
  auto a = client.send(standins::Call{"GET", url, {}, "", std::chrono::seconds(2)});
  return a && a->status == 200;
}

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::start(const Launch& launch) {
  uint16_t port = freePort();
  Exec exec(launch, port);
  pid_t pid = ::fork();
  if (pid < 0) {
    return fail(format("fork: %s", std::strerror(errno)));
  }
  if (pid == 0) {
    exec.run();
  }
  std::unique_ptr<ServerProcess> p(new ServerProcess(pid, port));
  // 600 tries with pauses of 100 ms make the minute; the time the probes themselves take comes on
  // top.
  for (int i = 0; i < 600; ++i) {
    if (answers(p->url("/api/public"))) {
      return p;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has just reaped the child, so its pid may be reused; -1 keeps the destructor from
      // signalling it.
      p->pid_ = -1;
      return fail(format("the server ended at start; see %s", launch.logFile));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Returning destroys p, which stops the child that never answered.
  return fail(format("the server did not answer within a minute; see %s", launch.logFile));
}

CoreTime coreTime(size_t cores) {
  std::ifstream in("/proc/stat");
  std::string line;
  CoreTime t;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // The summary line is named just "cpu" and must be ruled out before stoul, which throws on an
    // empty string. With cores = 4, "cpu3" is counted and "cpu4" is skipped.
    if (!name.starts_with("cpu") || name == "cpu" || std::stoul(name.substr(3)) >= cores) {
      continue;
    }
    // user nice system idle iowait irq softirq steal
    double v[8] = {};
    for (double& x : v) {
      fields >> x;
    }
    // Idle (v[3]) and iowait (v[4]) are left out, so the three sums hold busy time alone.
    t.user += v[0] + v[1];
    t.system += v[2] + v[7];
    t.interrupts += v[5] + v[6];
  }
  return t;
}

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int64_t ServerProcess::residentKB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      // stoll skips the blanks after the label and stops at the " kB" behind the number.
      return std::stoll(line.substr(6));
    }
  }
  return -1;
}

double ServerProcess::cpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ")": utime and stime are the
  // 12th and 13th of them.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) {
      ticks += std::stod(field);
    }
  }
  // The kernel counts in ticks: at 100 ticks per second, utime 250 and stime 50 give 3 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t ServerProcess::openFiles() const {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

void ServerProcess::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  // 100 checks 100 ms apart give the server ten seconds to end by itself.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace lf::bench

#pragma once
// The real server executable as a child process on a data directory, pinned to a set of cores
// with taskset, and what the kernel tells about it: resident memory, CPU time, open files.
// Used from one thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace lf::bench {

// A loopback port nobody listens on right now.
uint16_t freePort();

// A new directory under the temporary one, named after `what`, removed with everything in it
// at the end.
struct Scratch {
  explicit Scratch(const std::string& what);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::filesystem::path path;
};

struct Launch {
  std::string binary;
  std::string dataDir;
  std::string masterKey;
  std::string cores;    // for taskset -c, e.g. "0-3"
  std::string logFile;  // the server's standard output and error
  // A command the server runs under (a profiler such as heaptrack), before the binary.
  std::vector<std::string> wrapper;
  // LANTERFELL_DATABASE_URL; empty: the configuration in the data directory.
  std::string databaseURL;
};

// Busy and total time of the first `cores` CPUs so far, in clock ticks (from /proc/stat), to
// tell how much of the server's cores other processes took.
struct CoreTime {
  double user = 0, system = 0, interrupts = 0;  // interrupts: hard and soft (network delivery)
  double busy() const { return user + system + interrupts; }
};
CoreTime coreTime(size_t cores);

class ServerProcess {
 public:
  // Starts the server on a free loopback port and waits until it answers.
  static Result<std::unique_ptr<ServerProcess>> start(const Launch& launch);
  ~ServerProcess();  // stops
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  int64_t residentKB() const;
  // User and system CPU time used so far.
  double cpuSeconds() const;
  size_t openFiles() const;
  // SIGTERM, then SIGKILL when it has not ended within ten seconds.
  void stop();

 private:
  ServerProcess(pid_t pid, uint16_t port) : pid_(pid), port_(port) {}
  pid_t pid_;
  uint16_t port_;
};

}  // namespace lf::bench

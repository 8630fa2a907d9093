/*
 * Launches a child process with a merged environment and both output streams sent to one log file,
 * then polls it from the calling thread until it exits or the limit passes. The log is read back
 * only after the child has been reaped. A failed launch is the sole error result; a timeout still
 * yields a run, with exit code -1.
 */
#include "browser/node_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace lf::test {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Result<NodeRun> runNode(const std::string& script, const std::string& caseName,
                        const std::map<std::string, std::string>& extra, const std::string& logFile,
                        std::chrono::milliseconds limit, const std::function<void()>& tick) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // An inherited entry that extra also names is dropped here, so no name from extra appears
    // twice.
    if (!extra.contains(entry.substr(0, entry.find('=')))) {
      env.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : extra) {
    env.push_back(name + "=" + value);
  }
  // These pointers reach into the strings of env, so env must not change from here until the
  // spawn.
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string node = "node";
  std::string scriptArg = script;
  std::string caseArg = caseName;
  std::vector<char*> argv = {node.data(), scriptArg.data(), caseArg.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1, so that both streams share one file offset and neither
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  // Nothing else of the test's: a listening socket held by node or its browser would keep a
  // restarted server from listening on its port again.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  int started = posix_spawnp(&pid, "node", &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (started != 0) {
    return fail("node could not be started (is Node.js installed?): " +
                std::string(std::strerror(started)));
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool done = false;
  while (!done) {
    // With WNOHANG this returns 0 while the child still runs.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    done = got == pid;
    if (!done && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    if (!done) {
      // Runs on this thread, so a slow tick also delays the deadline check.
      tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  NodeRun run;
  // An exit with 3 gives 3; death by a signal or the timeout, which leaves done false, gives -1.
  run.exitCode = done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = readAll(logFile);
  return run;
}

}  // namespace lf::test

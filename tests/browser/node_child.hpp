#pragma once
// Runs one case of a browser script in node as a child process, with extra environment
// variables, its output kept in a file, and a hard time limit; or keeps a node script running
// beside the tests (the shared browser).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace lf::test {

struct NodeRun {
  int exitCode = -1;   // -1 when it was killed or did not exit normally
  std::string output;  // standard output and error together
};

// Starts `node <script> <caseName>` with the environment plus `extra`, calls `tick` about every
// 20 ms while it runs, and kills it after `limit`. Fails only when it could not be started.
Result<NodeRun> runNode(const std::string& script, const std::string& caseName,
                        const std::map<std::string, std::string>& extra, const std::string& logFile,
                        std::chrono::milliseconds limit, const std::function<void()>& tick);

// A node script that runs until it is stopped: started with the environment plus `extra`, its
// output in `logFile`; the destructor ends it with SIGTERM and waits for it.
class NodeProcess {
 public:
  static Result<std::unique_ptr<NodeProcess>> start(const std::string& script,
                                                    const std::map<std::string, std::string>& extra,
                                                    const std::string& logFile);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  // Whether it has not exited yet.
  bool running();

 private:
  explicit NodeProcess(int pid) : pid_(pid) {}
  int pid_;
  bool exited_ = false;
};

}  // namespace lf::test

#pragma once
// Runs one case of the browser script (signin.mjs) in node as a child process, with extra
// environment variables, its output kept in a file, and a hard time limit.

#include <chrono>
#include <functional>
#include <map>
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

}  // namespace lf::test

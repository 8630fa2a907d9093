/*
 * Writes time-stamped lines to standard error, each built in full before the lock is taken, so
 * that threads wait only for the output.
 */
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace lf {

namespace {
std::mutex logMu;
}

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') {
    line += '\n';
  }
  std::lock_guard lock(logMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view text) {
  logLine(text);
  // Runs no destructors or exit handlers; logLine has already flushed the text.
  std::_Exit(1);
}

}  // namespace lf

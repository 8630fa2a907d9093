// The rate limiter: a sliding window of accepted attempts per key.

#include <algorithm>

#include "server/server.hpp"

namespace lf {

bool Server::allow(const std::string& key, size_t limit, std::chrono::milliseconds window) {
  auto now = std::chrono::steady_clock::now();
  MutexLock lock(mu);
  auto& times = limits[key];
  while (!times.empty() && now - times.front() >= window) {
    times.pop_front();
  }
  // Refused attempts are not recorded, so retrying does not lengthen the wait. With a limit of 2
  // and a 10 s window, attempts accepted at 0 and 4 s block one at 7 s but not one at 10 s.
  if (times.size() >= limit) {
    return false;
  }
  times.push_back(now);
  return true;
}

void Server::pruneLimitsLocked(std::chrono::milliseconds olderThan) {
  auto now = std::chrono::steady_clock::now();
  // The last time is the newest. An olderThan shorter than a window in use would forget attempts
  // that still count.
  std::erase_if(limits, [&](const auto& kv) {
    return kv.second.empty() || now - kv.second.back() >= olderThan;
  });
}

}  // namespace lf

// The rate limiter: a sliding window of accepted attempts per key, held in a bounded table
// whose keys end when their last attempt leaves the window.

#include <algorithm>

#include "server/core/server.hpp"

namespace lf {

bool Server::allow(const std::string& key, size_t limit, std::chrono::milliseconds window,
                   std::string_view owner) {
  auto now = std::chrono::steady_clock::now();
  MutexLock lock(mu);
  limits.sweep(now, decltype(limits)::kSweepSteps);
  auto* times = limits.find(key, now);
  if (times == nullptr) {
    return limit > 0 && limits.put(key, owner, {now}, now + window, now);
  }
  std::erase_if(*times, [&](auto t) { return now - t >= window; });
  if (times->size() >= limit) {
    return false;
  }
  times->push_back(now);
  limits.extend(key, now + window);
  return true;
}

size_t Server::limiterKeys() {
  MutexLock lock(mu);
  return limits.size();
}

}  // namespace lf

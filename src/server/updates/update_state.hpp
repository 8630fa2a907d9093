#pragma once
// The updates' memory, each part under its own mutex: the newest release tags
// (Server::versions) and the server's own update in progress or the last one (Server::selfUpd).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"

namespace lf {

// Newest tag of each program, refreshed at most every 10 minutes; mu is held for the whole
// refresh so the release server sees one at a time.
struct VersionCache {
  Mutex mu;
  std::map<std::string, std::string> tags GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> fetched GUARDED_BY(mu);
};

// Apart from the server's mu because the update task notes its progress without it.
struct SelfUpdate {
  Mutex mu;
  bool running GUARDED_BY(mu) = false;
  std::string stage GUARDED_BY(mu);
  int64_t pct GUARDED_BY(mu) = 0;
  std::vector<std::string> lines GUARDED_BY(mu);  // the last 200, each "HH:MM:SS text"
};

}  // namespace lf

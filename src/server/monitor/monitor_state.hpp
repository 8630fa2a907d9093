#pragma once
// The monitor synchronisation's memory: the outcome of the last run (under the server's mu,
// Server::monitorStatus) and the lock that keeps runs apart (Server::monitorRun).

#include "base/mutex.hpp"
#include "server/state/records.hpp"

namespace lf {

struct MonitorStatus {
  VintrelStatus last;
};

// Held for the whole of one synchronisation, so that runs never overlap; taken before the
// server's mu, never while holding it.
struct MonitorRun {
  Mutex mu;
};

}  // namespace lf

#pragma once
// The alert evaluation's memory: the open alerts (under the server's mu, Server::alertBook) and
// the lock that keeps evaluations apart (Server::alertRun).

#include <map>
#include <string>

#include "base/mutex.hpp"
#include "server/state/alertstate.hpp"

namespace lf {

// The open alerts by problem key, mirrored in the alerts table.
struct AlertBook {
  std::map<std::string, alertState> open;
};

// Held for the whole of one alert evaluation, taken before the server's mu: each writes its
// rows after releasing mu, so they must not overlap.
struct AlertRun {
  Mutex mu;
  // Set when the last write of the alert rows failed.
  bool rowsBehind GUARDED_BY(mu) = false;
};

}  // namespace lf
